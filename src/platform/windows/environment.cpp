#include "platform/environment.h"

#include <windows.h>

#include <algorithm>

#include "base/ascii.h"
#include "platform/windows/wide_text.h"

namespace tavren::platform {
namespace {

// The name of a "NAME=value" entry. The entries of the current directories of drives
// ("=C:=C:\work") begin with "=", which belongs to their name.
std::string_view entry_name(std::string_view entry) {
  const auto equals = entry.find('=', 1);
  return equals == std::string_view::npos ? entry : entry.substr(0, equals);
}

// Windows compares variable names without regard to case.
bool same_name(std::string_view left, std::string_view right) { return equals_ignoring_ascii_case(left, right); }

bool is_expressible(const EnvironmentVariable& variable) {
  return !variable.name.empty() && variable.name.find_first_of(std::string_view("=\0", 2)) == std::string::npos &&
         variable.value.find('\0') == std::string::npos;
}

std::vector<std::string> this_process_environment() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    entries.push_back(windows::to_utf8_lossy(text));
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

}  // namespace

std::optional<std::string> environment_variable(std::string_view name) {
  const auto wide_name = windows::to_wide(name);
  if (!wide_name || wide_name->empty()) return std::nullopt;
  std::wstring value(256, L'\0');
  while (true) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      // Zero is both "not set" and "set to the empty text"; the error code tells them apart.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      // A value that is no valid text counts as not set.
      return windows::to_utf8(value);
    }
    value.resize(length);
  }
}

std::vector<std::string> child_environment(std::span<const EnvironmentVariable> overrides) {
  std::vector<std::string> entries;
  for (auto& entry : this_process_environment()) {
    if (same_name(entry_name(entry), attestation_secret_variable)) continue;
    entries.push_back(std::move(entry));
  }
  for (const auto& variable : overrides) {
    if (!is_expressible(variable) || same_name(variable.name, attestation_secret_variable)) continue;
    std::string assignment = variable.name + "=" + variable.value;
    const auto named = [&](const std::string& entry) { return same_name(entry_name(entry), variable.name); };
    auto found = std::find_if(entries.begin(), entries.end(), named);
    if (found == entries.end()) {
      entries.push_back(std::move(assignment));
      continue;
    }
    *found = std::move(assignment);
    entries.erase(std::remove_if(std::next(found), entries.end(), named), entries.end());
  }
  return entries;
}

}  // namespace tavren::platform
