// The process entry of orvel-tavren-desktop. With the hook-proxy switch it answers one coding
// agent's hook in-process (no Qt, no desktop code); any other command line loads the desktop
// library from the executable's own folder and hands the process to it.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "hook_proxy/hook_proxy.h"

namespace {

constexpr const char* desktop_library_name = "liborvel_tavren_desktop_lib.so";
constexpr const char* desktop_entry_name = "run_desktop_app";
constexpr const char* start_failure_text = "Orvel Tavren Desktop failed to start";
constexpr int start_failure_exit_code = 1;

using DesktopEntry = int (*)(int, char**);

int fail_to_start(const std::string& reason) {
  std::fprintf(stderr, "%s: %s\n", start_failure_text, reason.c_str());
  return start_failure_exit_code;
}

// The folder of the running executable, as the kernel knows it (never the library search path).
std::string executable_folder() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return {};
  const std::string executable(path, static_cast<std::size_t>(length));
  const std::size_t slash = executable.rfind('/');
  return slash == std::string::npos ? std::string() : executable.substr(0, slash + 1);
}

int run_desktop(int argc, char** argv) {
  const std::string folder = executable_folder();
  if (folder.empty()) return fail_to_start("the executable's own folder could not be found");
  const std::string library_path = folder + desktop_library_name;
  // The library stays loaded for the life of the process: the desktop runs inside it.
  void* library = ::dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* error = ::dlerror();
    return fail_to_start("the desktop library could not be loaded (" + std::string(error ? error : library_path) + ")");
  }
  auto entry = reinterpret_cast<DesktopEntry>(::dlsym(library, desktop_entry_name));
  if (entry == nullptr) {
    return fail_to_start("the desktop library " + library_path + " has no entry " + desktop_entry_name);
  }
  return entry(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  if (tavren::hook_proxy::is_hook_proxy_command_line(argc, argv)) {
    return tavren::hook_proxy::run_hook_proxy_mode(argc, argv);
  }
  return run_desktop(argc, argv);
}
