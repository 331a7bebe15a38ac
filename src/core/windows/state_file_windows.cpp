// The Windows half of core/state_file.h: the temporary file and the replacement through the
// system's own calls.
#include "core/state_file.h"

#include <windows.h>

#include <atomic>
#include <string>

#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text.h"

namespace tavren {
namespace {

using platform::windows::UniqueHandle;

// The suffix follows the target's own extension, so a leftover temporary file never carries the
// target's name.
constexpr std::wstring_view temp_suffix = L".tmp";
constexpr int unique_name_attempts = 100;

std::string last_error_text() { return platform::windows::system_message(::GetLastError()); }

// "<stem>.<process>-<count>-<tick><extension>.tmp": unique to this write, made exclusively.
std::filesystem::path unique_temp_name(const std::filesystem::path& target) {
  // One counter for the whole process, so two threads that write the same target in the same tick
  // still get different names. With process 42, count 0 and tick 9000, "state.json" becomes
  // "state.42-0-9000.json.tmp".
  static std::atomic<unsigned long> count{0};
  const std::wstring marker = L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(count.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  // The name stays in the target's own folder, and so on its volume, which lets the later step be
  // a rename and not a copy.
  return target.parent_path() / (target.stem().native() + marker + target.extension().native() + std::wstring(temp_suffix));
}

bool write_all(HANDLE file, std::string_view content) {
  while (!content.empty()) {
    // WriteFile takes a 32-bit length, so the size is capped at 1 GiB before the cast; 3 GiB of
    // content needs at least three rounds.
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    DWORD written = 0;
    // A write that succeeds with zero bytes counts as a failure, since the loop would otherwise
    // never end.
    if (!::WriteFile(file, content.data(), piece, &written, nullptr) || written == 0) return false;
    content.remove_prefix(written);
  }
  return true;
}

}  // namespace

std::expected<void, std::string> rename_temp_into_place(const std::filesystem::path& temp,
                                                       const std::filesystem::path& target) {
  // ReplaceFileW keeps the target's identity (its security settings, attributes); a target that
  // does not exist yet takes the plain rename. Both leave the two files as they were on failure.
  if (::ReplaceFileW(target.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
    return {};
  }
  const DWORD replace_error = ::GetLastError();
  // Only a missing file leads on to the plain rename. If it was the temporary file that was
  // missing, the rename fails too and reports it.
  if (replace_error != ERROR_FILE_NOT_FOUND && replace_error != ERROR_PATH_NOT_FOUND) {
    return std::unexpected(platform::windows::system_message(replace_error));
  }
  // Replacing is allowed here because the target may have appeared since the first call.
  if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(last_error_text());
  }
  return {};
}

std::expected<std::filesystem::path, std::string> write_temp_beside(const std::filesystem::path& target,
                                                                   std::string_view content) {
  std::filesystem::path temp;
  UniqueHandle file;
  for (int attempt = 0; attempt < unique_name_attempts && !file; ++attempt) {
    temp = unique_temp_name(target);
    // CREATE_NEW makes an existing name an error instead of opening that file, and the share mode
    // of 0 keeps others from opening it while it is written.
    file.reset(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file && ::GetLastError() != ERROR_FILE_EXISTS) return std::unexpected(last_error_text());
  }
  if (!file) return std::unexpected(platform::windows::system_message(ERROR_FILE_EXISTS));

  const auto fail = [&]() -> std::expected<std::filesystem::path, std::string> {
    // The error text is taken first, because the calls below may overwrite the thread's last
    // error. The handle is closed before the delete, since a file opened without sharing cannot be
    // deleted while it is open.
    std::string error = last_error_text();
    file.reset();
    ::DeleteFileW(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (!write_all(file.get(), content)) return fail();
  // The content must reach the disk before the caller renames the file, or a power cut could leave
  // the target's name on incomplete data.
  if (!::FlushFileBuffers(file.get())) return fail();
  // The handle is released from its owner, so it is closed once only, and closed by hand so that a
  // failure can be reported.
  if (!::CloseHandle(file.release())) return fail();
  return temp;
}

}  // namespace tavren
