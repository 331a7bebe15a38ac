/*
 * Takes the system's name from compile-time platform macros and the architecture from `uname` at
 * run time, with "unknown" if that fails.
 */
#include "platform/platform_facts.h"

#include <sys/utsname.h>

namespace tavren::platform {

std::string operating_system_name() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#else
  return "unix";
#endif
}

std::string architecture_name() {
  utsname name{};
  if (uname(&name) != 0) return "unknown";
  return name.machine;
}

}  // namespace tavren::platform
