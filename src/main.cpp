// The process entry of orvel-tavren-desktop. With the hook-proxy switch it answers one coding
// agent's hook in-process (no Qt, no desktop code); any other command line loads the desktop
// library from the executable's own folder and hands the process to it. The request-signing
// secret is taken out of the environment first of all, so that no thread or child of either mode
// ever finds it there; the desktop library gets it handed in.
#include <dlfcn.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "hook_proxy/hook_proxy.h"
#include "platform/posix/attestation_secret_environment.h"

namespace {

constexpr const char* desktop_library_name = "liborvel_tavren_desktop_lib.so";
constexpr const char* desktop_entry_name = "run_desktop_app";
constexpr const char* secret_entry_name = "hold_attestation_secret";
constexpr const char* start_failure_text = "Orvel Tavren Desktop failed to start";
constexpr int start_failure_exit_code = 1;

using DesktopEntry = int (*)(int, char**);
using SecretEntry = void (*)(const char*, std::size_t);

void wipe(std::optional<std::string>& secret) {
  if (secret) ::explicit_bzero(secret->data(), secret->size());
  secret.reset();
}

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

int run_desktop(int argc, char** argv, std::optional<std::string> secret) {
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
  if (secret) {
    auto hold = reinterpret_cast<SecretEntry>(::dlsym(library, secret_entry_name));
    if (hold == nullptr) {
      wipe(secret);
      return fail_to_start("the desktop library " + library_path + " has no entry " + secret_entry_name);
    }
    hold(secret->data(), secret->size());
    wipe(secret);
  }
  return entry(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> secret = tavren::platform::take_attestation_secret_from_environment();
  if (tavren::hook_proxy::is_hook_proxy_command_line(argc, argv)) {
    wipe(secret);
    return tavren::hook_proxy::run_hook_proxy_mode(argc, argv);
  }
  return run_desktop(argc, argv, std::move(secret));
}
