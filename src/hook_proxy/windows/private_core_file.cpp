// The Windows reader of the Core home's files: the folder and the file are examined without
// following links, only a regular file of the current user of at most 64 KiB is read.
#include "hook_proxy/daemon_endpoint.h"

#include <windows.h>
#include <aclapi.h>

#include <memory>

#include "base/utf8.h"
#include "platform/windows/wide_text.h"

namespace tavren::hook_proxy {
namespace {

// A handle closed when it goes out of scope.
struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) ::CloseHandle(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

Handle open_without_following(const std::wstring& path, DWORD access, DWORD share, DWORD flags) {
  HANDLE handle = ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// Whether the object is owned by the user this process runs as.
bool owned_by_current_user(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool same = false;
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    if (::GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size)) {
      same = ::EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, owner) != FALSE;
    }
    ::CloseHandle(token);
  }
  ::LocalFree(descriptor);
  return same;
}

bool is_plain(const BY_HANDLE_FILE_INFORMATION& facts, bool directory) {
  if ((facts.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
  return ((facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == directory;
}

std::optional<std::string> read_capped(HANDLE file) {
  // One byte more than allowed, so that a file that grew after its size was read is seen.
  std::string text(max_private_core_file_bytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    DWORD count = 0;
    if (!::ReadFile(file, text.data() + filled, static_cast<DWORD>(text.size() - filled), &count, nullptr)) {
      return std::nullopt;
    }
    if (count == 0) break;
    filled += count;
  }
  if (filled > max_private_core_file_bytes) return std::nullopt;
  text.resize(filled);
  return text;
}

}  // namespace

std::optional<std::string> read_private_core_file(const std::string& folder, std::string_view file_name) {
  const auto wide_folder = platform::windows::to_wide(folder);
  const auto wide_name = platform::windows::to_wide(file_name);
  if (!wide_folder || !wide_name || wide_folder->empty() || wide_folder->find(L'\0') != std::wstring::npos) {
    return std::nullopt;
  }
  // The folder stays open, and cannot be renamed or deleted, while the file is read.
  const Handle directory = open_without_following(*wide_folder, FILE_READ_ATTRIBUTES | READ_CONTROL,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_BACKUP_SEMANTICS);
  BY_HANDLE_FILE_INFORMATION facts{};
  if (!directory || !::GetFileInformationByHandle(directory.get(), &facts) || !is_plain(facts, true) ||
      !owned_by_current_user(directory.get())) {
    return std::nullopt;
  }
  std::wstring path = *wide_folder;
  if (path.back() != L'\\' && path.back() != L'/') path.push_back(L'\\');
  path += *wide_name;
  const Handle file = open_without_following(path, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
  if (!file || ::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &facts) ||
      !is_plain(facts, false) || facts.nFileSizeHigh != 0 || facts.nFileSizeLow > max_private_core_file_bytes ||
      !owned_by_current_user(file.get())) {
    return std::nullopt;
  }
  auto text = read_capped(file.get());
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

}  // namespace tavren::hook_proxy
