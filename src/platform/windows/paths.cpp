/*
 * Finds the user's folders and the running program, resolves paths to their final form and tells
 * whether a path names a program file. Lookups that fail give an empty optional rather than an
 * error code. The executable's folder is derived from its path, which is first resolved through
 * canonical_path. That function follows links, while is_runnable_program judges the entry itself
 * and refuses links.
 */
#include "platform/paths.h"

#include <windows.h>
#include <shlobj.h>

#include <string>

#include "base/utf8.h"
#include "platform/environment.h"
#include "platform/windows/unique_handle.h"

namespace tavren::platform {
namespace {

constexpr std::wstring_view program_extension = L"exe";
constexpr std::string_view user_profile_variable = "USERPROFILE";

// Other reparse points, such as deduplicated files, hold their own content and do not count as
// links here.
bool is_link_or_junction(DWORD attributes, DWORD reparse_tag) {
  // A reparse point whose tag has the name-surrogate bit stands for another name (symbolic link,
  // junction, mount point).
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag);
}

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID folder) {
  wchar_t* path = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(folder, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<std::filesystem::path> found;
  // The path object copies the text, so the shell's buffer can be freed below whether or not the
  // call succeeded.
  if (SUCCEEDED(result) && path != nullptr && path[0] != L'\0') found = std::filesystem::path(path);
  ::CoTaskMemFree(path);
  return found;
}

bool equals_ignoring_ascii_case(std::wstring_view left, std::wstring_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t index = 0; index < left.size(); ++index) {
    const auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    if (lower(left[index]) != lower(right[index])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> current_executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::nullopt;
    // A path that does not fit is cut off and the returned length equals the buffer size, so only
    // a smaller length proves the path whole.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    // The buffer doubles from 260 through 520 up to 33280 characters; if even that is too small,
    // the search ends here.
    if (path.size() >= 32768) return std::nullopt;
    path.resize(path.size() * 2);
  }
  // When the path cannot be resolved, the one Windows reported is returned as it is.
  return canonical_path(path).value_or(std::filesystem::path(path));
}

std::optional<std::filesystem::path> current_executable_dir() {
  auto path = current_executable_path();
  if (!path || !path->has_parent_path()) return std::nullopt;
  return path->parent_path();
}

std::optional<std::filesystem::path> home_dir() {
  if (auto profile = environment_variable(user_profile_variable); profile && !profile->empty()) {
    return path_from_utf8(*profile);
  }
  return known_folder(FOLDERID_Profile);
}

std::optional<std::filesystem::path> roaming_data_folder() { return known_folder(FOLDERID_RoamingAppData); }

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  // Backup semantics, so that a directory opens too; links are followed to their target.
  windows::UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::nullopt;
  std::wstring final_path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = ::GetFinalPathNameByHandleW(file.get(), final_path.data(),
                                                     static_cast<DWORD>(final_path.size()), FILE_NAME_NORMALIZED);
    if (length == 0) return std::nullopt;
    // On success the length leaves out the final NUL; when the buffer is too small it is the size
    // needed, NUL included. A result of 300 grows the buffer to 301, and the next call returns
    // 299. The loop asks again because a rename may lengthen the path in between.
    if (length < final_path.size()) {
      final_path.resize(length);
      return std::filesystem::path(final_path);
    }
    final_path.resize(length + 1);
  }
}

bool is_runnable_program(const std::filesystem::path& path) {
  WIN32_FIND_DATAW facts{};
  // The entry itself, not what a link names: FindFirstFileW reports the reparse tag.
  const HANDLE search = ::FindFirstFileW(path.c_str(), &facts);
  if (search == INVALID_HANDLE_VALUE) return false;
  ::FindClose(search);
  if ((facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  if (is_link_or_junction(facts.dwFileAttributes, facts.dwReserved0)) return false;
  const std::wstring extension = path.extension().native();
  // The extension includes its dot, so ".EXE" has 3 + 1 characters and matches. The size test
  // comes first because substr(1) would throw on an empty extension.
  return extension.size() == program_extension.size() + 1 &&
         equals_ignoring_ascii_case(std::wstring_view(extension).substr(1), program_extension);
}

}  // namespace tavren::platform
