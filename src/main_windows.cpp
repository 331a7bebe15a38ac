// The process entry of orvel-tavren-desktop.exe. With the hook-proxy switch it answers one coding
// agent's hook in-process (no desktop code); any other command line loads the desktop library
// from the executable's own folder, by its full path, and hands the process to it. The
// request-signing secret is taken out of the environment first of all, so that no thread or child
// of either mode ever finds it there; the desktop library gets it handed in.
#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hook_proxy/windows/hook_proxy_mode.h"
#include "platform/windows/wide_text.h"

namespace {

constexpr const wchar_t* desktop_library_name = L"orvel_tavren_desktop_lib.dll";
constexpr const char* desktop_entry_name = "run_desktop_app";
constexpr const char* secret_entry_name = "hold_attestation_secret";
constexpr const wchar_t* secret_variable = L"ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET";
constexpr std::string_view start_failure_text = "Orvel Tavren Desktop failed to start";
constexpr int start_failure_exit_code = 1;

using DesktopEntry = int (*)(int, char**);
using SecretEntry = void (*)(const char*, std::size_t);

void wipe(std::wstring& text) {
  if (!text.empty()) ::SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
  text.clear();
}

void wipe(std::string& text) {
  if (!text.empty()) ::SecureZeroMemory(text.data(), text.size());
  text.clear();
}

// The secret's value (UTF-16), removed from this process's environment; none when it is not set.
std::optional<std::wstring> take_attestation_secret() {
  const DWORD size = ::GetEnvironmentVariableW(secret_variable, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(secret_variable, value.data(), size);
  ::SetEnvironmentVariableW(secret_variable, nullptr);
  if (length >= size) {
    wipe(value);
    return std::nullopt;
  }
  value.resize(length);
  return value;
}

int fail_to_start(const std::string& reason) {
  const std::string line = std::string(start_failure_text) + ": " + reason + "\n";
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  if (error != nullptr && error != INVALID_HANDLE_VALUE) {
    ::WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  return start_failure_exit_code;
}

// The folder of the running executable, with its trailing separator; empty when unknown.
std::wstring executable_folder() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
  const auto separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
}

int run_desktop(int argc, wchar_t** argv, std::optional<std::wstring> secret) {
  const std::wstring folder = executable_folder();
  if (folder.empty()) return fail_to_start("the executable's own folder could not be found");
  const std::wstring library_path = folder + desktop_library_name;
  // By its full path; what it needs comes from its own folder and System32, never from the
  // current directory or PATH. It stays loaded for the life of the process.
  HMODULE library =
      ::LoadLibraryExW(library_path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  const std::string library_text = tavren::platform::windows::to_utf8_lossy(library_path);
  if (library == nullptr) {
    return fail_to_start("the desktop library " + library_text + " could not be loaded (" +
                         tavren::platform::windows::system_message(::GetLastError()) + ")");
  }
  auto entry = reinterpret_cast<DesktopEntry>(reinterpret_cast<void*>(::GetProcAddress(library, desktop_entry_name)));
  if (entry == nullptr) return fail_to_start("the desktop library " + library_text + " has no entry " + desktop_entry_name);
  if (secret) {
    auto hold =
        reinterpret_cast<SecretEntry>(reinterpret_cast<void*>(::GetProcAddress(library, secret_entry_name)));
    if (hold == nullptr) {
      wipe(*secret);
      return fail_to_start("the desktop library " + library_text + " has no entry " + secret_entry_name);
    }
    // A value that is not valid UTF-16 is no key.
    std::optional<std::string> bytes = tavren::platform::windows::to_utf8(*secret);
    wipe(*secret);
    if (bytes) {
      hold(bytes->data(), bytes->size());
      wipe(*bytes);
    }
  }
  std::vector<std::string> items;
  for (int index = 0; index < argc; ++index) items.push_back(tavren::platform::windows::to_utf8_lossy(argv[index]));
  std::vector<char*> pointers;
  for (auto& item : items) pointers.push_back(item.data());
  pointers.push_back(nullptr);
  return entry(argc, pointers.data());
}

}  // namespace

// The C runtime splits the UTF-16 command line by the usual rules (-municode).
int wmain(int argc, wchar_t** argv) {
  // Libraries loaded later by name come from the executable's folder and System32 only.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  std::optional<std::wstring> secret = take_attestation_secret();
  std::vector<std::optional<std::string>> items;
  items.reserve(static_cast<std::size_t>(argc));
  for (int index = 0; index < argc; ++index) items.push_back(tavren::platform::windows::to_utf8(argv[index]));
  if (tavren::hook_proxy::is_hook_proxy_command_line(items)) {
    if (secret) wipe(*secret);
    return tavren::hook_proxy::run_hook_proxy_mode(items, ::GetStdHandle(STD_INPUT_HANDLE),
                                                   ::GetStdHandle(STD_OUTPUT_HANDLE), ::GetStdHandle(STD_ERROR_HANDLE));
  }
  return run_desktop(argc, argv, std::move(secret));
}
