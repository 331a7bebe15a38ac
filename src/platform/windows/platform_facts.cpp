#include "platform/platform_facts.h"

#include <windows.h>

namespace tavren::platform {

std::string operating_system_name() { return "windows"; }

std::string architecture_name() {
  SYSTEM_INFO facts{};
  // The machine's own architecture, also for a process run by emulation.
  ::GetNativeSystemInfo(&facts);
  switch (facts.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return "x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64: return "aarch64";
    case PROCESSOR_ARCHITECTURE_INTEL: return "x86";
    case PROCESSOR_ARCHITECTURE_ARM: return "arm";
    default: return "unknown";
  }
}

}  // namespace tavren::platform
