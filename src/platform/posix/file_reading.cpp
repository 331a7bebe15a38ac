/*
 * Reads regular files either piece by piece through a callback or whole up to a byte limit. Both
 * ways open the path with `open_regular_file` and fetch bytes with `read_retrying`, so they share
 * the refusal of other file kinds and the retry after a signal. Failures come back as error codes,
 * and the descriptor closes itself when its owner goes out of scope.
 */
#include "platform/file_reading.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace tavren::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Opens a regular file for reading. Without O_NONBLOCK the open itself would wait for a writer
// when the path names a FIFO; for a regular file the flag changes nothing.
std::expected<posix::UniqueFd, std::error_code> open_regular_file(const std::filesystem::path& path,
                                                                 int extra_flags = 0) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags));
  // With O_NOFOLLOW a link as the last part of the path ends here too.
  if (!fd && errno == ELOOP) return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  if (!fd) return std::unexpected(last_error());
  struct stat info {};
  // The check is made on the open descriptor, so the object checked is the one read, even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return fd;
}

// One read that is retried when a signal interrupts it.
ssize_t read_retrying(int fd, void* buffer, std::size_t size) {
  ssize_t count;
  do {
    count = ::read(fd, buffer, size);
  } while (count < 0 && errno == EINTR);
  return count;
}

}  // namespace

// Pieces already handed to `consume` stay consumed when a later read fails, so a caller must look
// at the result before relying on them. The span is overwritten by the next read.
std::error_code read_file_in_chunks(const std::filesystem::path& path, std::size_t chunk_bytes,
                                    const std::function<void(std::span<const unsigned char>)>& consume) {
  auto fd = open_regular_file(path);
  if (!fd) return fd.error();
  // A zero-sized read returns 0, which would look like the end of the file, so a chunk size of 0
  // becomes 1.
  std::vector<unsigned char> buffer(chunk_bytes == 0 ? 1 : chunk_bytes);
  while (true) {
    ssize_t count = read_retrying(fd->get(), buffer.data(), buffer.size());
    if (count < 0) return last_error();
    if (count == 0) return {};
    consume(std::span<const unsigned char>(buffer.data(), static_cast<std::size_t>(count)));
  }
}

static std::expected<std::string, std::error_code> read_open_file(std::expected<posix::UniqueFd, std::error_code> fd,
                                                                 std::size_t max_bytes) {
  if (!fd) return std::unexpected(fd.error());
  std::string content;
  char buffer[16384];
  while (true) {
    ssize_t count = read_retrying(fd->get(), buffer, sizeof buffer);
    if (count < 0) return std::unexpected(last_error());
    if (count == 0) return content;
    // Checked before appending, so the content never grows past the limit. With a limit of 4096, a
    // file of 4096 bytes passes and one of 4097 fails.
    if (content.size() + static_cast<std::size_t>(count) > max_bytes) {
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_open_file(open_regular_file(path), max_bytes);
}

std::expected<std::string, std::error_code> read_small_file_without_links(const std::filesystem::path& path,
                                                                          std::size_t max_bytes) {
  return read_open_file(open_regular_file(path, O_NOFOLLOW), max_bytes);
}

}  // namespace tavren::platform
