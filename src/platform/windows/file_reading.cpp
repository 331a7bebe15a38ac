/*
 * Reads regular disk files, either piece by piece into a callback or whole into a string with a
 * size limit. Both ways open the file through one helper that turns away directories, pipes and
 * devices, then call ReadFile until it reports zero bytes. Other processes may write, rename or
 * delete the file meanwhile, so the content can change between two reads.
 */
#include "platform/file_reading.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/windows/unique_handle.h"

namespace tavren::platform {
namespace {

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

// Opens a file for reading and checks that it is a file on disk (not a directory, pipe or device).
std::expected<windows::UniqueHandle, std::error_code> open_regular_file(const std::filesystem::path& path,
                                                                       bool refuse_links = false) {
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (refuse_links ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  windows::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, flags, nullptr));
  if (!file) return std::unexpected(last_error());
  BY_HANDLE_FILE_INFORMATION facts{};
  if (!::GetFileInformationByHandle(file.get(), &facts)) return std::unexpected(last_error());
  // The open flag above yields a handle to the reparse point itself, which is why its attribute
  // shows here. Whatever its tag, a reparse point is refused.
  if (refuse_links && (facts.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  if (::GetFileType(file.get()) != FILE_TYPE_DISK || (facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  return file;
}

}  // namespace

std::error_code read_file_in_chunks(const std::filesystem::path& path, std::size_t chunk_bytes,
                                    const std::function<void(std::span<const unsigned char>)>& consume) {
  auto file = open_regular_file(path);
  if (!file) return file.error();
  // A size of 0 becomes 1, because a read of zero bytes would look like the end of the file; the
  // upper bound of 1 GiB keeps the size within a DWORD.
  std::vector<unsigned char> buffer(std::clamp<std::size_t>(chunk_bytes, 1, 1u << 30));
  while (true) {
    DWORD count = 0;
    if (!::ReadFile(file->get(), buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr)) return last_error();
    if (count == 0) return {};
    // The next read overwrites the buffer, so the span is valid only during this call. Chunks
    // already handed over stay delivered if a later read fails.
    consume(std::span<const unsigned char>(buffer.data(), count));
  }
}

static std::expected<std::string, std::error_code> read_open_file(
    std::expected<windows::UniqueHandle, std::error_code> file, std::size_t max_bytes) {
  if (!file) return std::unexpected(file.error());
  std::string content;
  char buffer[16384];
  while (true) {
    DWORD count = 0;
    if (!::ReadFile(file->get(), buffer, sizeof buffer, &count, nullptr)) return std::unexpected(last_error());
    if (count == 0) return content;
    // Checked before appending: with a limit of 10, a file of 10 bytes passes and one of 11 fails
    // without partial content.
    if (content.size() + count > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    content.append(buffer, count);
  }
}

std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_open_file(open_regular_file(path), max_bytes);
}

std::expected<std::string, std::error_code> read_small_file_without_links(const std::filesystem::path& path,
                                                                          std::size_t max_bytes) {
  return read_open_file(open_regular_file(path, true), max_bytes);
}

}  // namespace tavren::platform
