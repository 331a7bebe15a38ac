/*
 * Reads a whole file under a byte bound, and replaces files so that a crash leaves the old or the
 * new content. A replacement keeps a fixed order: the temporary file is written, fsynced and
 * closed, then renamed over the target, then the containing folder is fsynced. Failures come back
 * as the operating system's error text, with errno taken before any cleanup can change it. The
 * descriptor work is POSIX only.
 */
#include "core/state_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tavren {
namespace {

constexpr std::string_view temp_suffix = ".tmp";
constexpr std::string_view unique_marker = ".XXXXXX";

std::string os_error_text(int error_number) { return std::system_category().message(error_number); }

#if !defined(_WIN32)
// Closes the descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  int get() const { return descriptor_; }
  // Closes now and reports the error of the close.
  int close() {
    const int result = ::close(descriptor_);
    // Cleared even when the close failed: the number may already belong to another file, and a
    // second close from the destructor would hit that one.
    descriptor_ = -1;
    return result;
  }

 private:
  int descriptor_;
};

bool write_all(int descriptor, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(descriptor, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Opens the path with the flags and fsyncs it.
std::expected<void, std::string> sync_path(const std::filesystem::path& path, int flags) {
  // The parent_path() of a bare file name is empty and means the current folder, so "." is opened
  // instead.
  Descriptor descriptor(::open(path.empty() ? "." : path.c_str(), flags | O_CLOEXEC));
  if (descriptor.get() < 0) return std::unexpected(os_error_text(errno));
  if (::fsync(descriptor.get()) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

// Makes the rename itself durable; a failure here does not undo a completed replacement.
void sync_directory(const std::filesystem::path& directory) { (void)sync_path(directory, O_RDONLY | O_DIRECTORY); }

#else
// Windows writes through its own file calls (core/windows/state_file_windows.cpp); the rename
// there is written through to disk.
void sync_directory(const std::filesystem::path&) {}
#endif
}  // namespace

std::expected<std::string, std::string> read_state_file(const std::filesystem::path& path, std::size_t max_bytes) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error) return std::unexpected(error.message());
  if (!std::filesystem::is_regular_file(status)) return std::unexpected(std::string("Not a regular file"));

  const auto too_large = [&] {
    return std::unexpected("File is larger than " + std::to_string(max_bytes) + " bytes");
  };
  // Turns away a large file before reading it. If the size cannot be had, the read loop below
  // still keeps the bound.
  if (const auto size = std::filesystem::file_size(path, error); !error && size > max_bytes) return too_large();

  std::ifstream stream(path, std::ios::binary);
  if (!stream) return std::unexpected(os_error_text(errno));
  // Read in chunks and stop one byte beyond the bound, so that a file that grew since its size
  // was taken is caught too.
  std::string content;
  char chunk[16 * 1024];
  while (content.size() <= max_bytes && stream) {
    // With max_bytes 20000 the first read asks for 16384 bytes and the second for 3617, so the
    // content ends at 20001 bytes at most, which is enough to prove the file too large.
    const std::size_t wanted = std::min(sizeof chunk, max_bytes + 1 - content.size());
    stream.read(chunk, static_cast<std::streamsize>(wanted));
    content.append(chunk, static_cast<std::size_t>(stream.gcount()));
  }
  if (stream.bad()) return std::unexpected(os_error_text(errno));
  if (content.size() > max_bytes) return too_large();
  return content;
}

#if !defined(_WIN32)
std::expected<void, std::string> rename_temp_into_place(const std::filesystem::path& temp,
                                                       const std::filesystem::path& target) {
  std::error_code error;
  std::filesystem::rename(temp, target, error);
  if (error) return std::unexpected(error.message());
  return {};
}

std::expected<std::filesystem::path, std::string> write_temp_beside(const std::filesystem::path& target,
                                                                   std::string_view content) {
  // "<stem>.XXXXXX<extension>.tmp": mkostemps fills in the X's and creates the file exclusively,
  // readable and writable by the user only.
  const std::string extension = target.extension().string() + std::string(temp_suffix);
  std::string pattern =
      (target.parent_path() / (target.stem().string() + std::string(unique_marker) + extension)).string();
  // For "a.json" the suffix is ".json.tmp", so 9 is passed and mkostemps finds the X's just before
  // it. The chosen name is written into pattern, so temp must be built from it afterwards.
  Descriptor descriptor(::mkostemps(pattern.data(), static_cast<int>(extension.size()), O_CLOEXEC));
  if (descriptor.get() < 0) return std::unexpected(os_error_text(errno));
  const std::filesystem::path temp(pattern);

  // Takes the error number by value, because removing the file may overwrite errno before the text
  // is made.
  const auto fail = [&](int error_number) -> std::expected<std::filesystem::path, std::string> {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(os_error_text(error_number));
  };
  if (!write_all(descriptor.get(), content)) return fail(errno);
  // Must come before the rename; otherwise a power cut could leave the target's name on a file
  // whose content never reached the disk.
  if (::fsync(descriptor.get()) != 0) return fail(errno);
  // Closed by hand because some file systems report a write error only at close, and the
  // destructor would drop it.
  if (descriptor.close() != 0) return fail(errno);
  return temp;
}

#endif

std::expected<void, std::string> write_state_file(const std::filesystem::path& target, std::string_view content) {
  auto temp = write_temp_beside(target, content);
  if (!temp) return std::unexpected(std::move(temp.error()));
  if (auto renamed = rename_temp_into_place(*temp, target); !renamed) {
    // The target stays as it was; the new content is not kept beside it.
    std::error_code ignored;
    std::filesystem::remove(*temp, ignored);
    return renamed;
  }
  sync_directory(target.parent_path());
  return {};
}

#if !defined(_WIN32)
// Works from the top down by recursion: for "/a/b/c" with only "/a" present, the calls climb to
// "/a", then make "/a/b" and "/a/b/c" on the way back. An empty path counts as present.
std::expected<void, std::string> create_folders(const std::filesystem::path& folder) {
  constexpr mode_t folder_mode = 0755;
  std::error_code error;
  if (folder.empty() || std::filesystem::is_directory(folder, error)) return {};
  const auto parent = folder.parent_path();
  // The parent of "/" is "/" itself, so the comparison ends the recursion there.
  if (!parent.empty() && parent != folder) {
    if (auto created = create_folders(parent); !created) return created;
  }
  // EEXIST is accepted because another process may make the folder after the check above. The name
  // may also belong to a plain file, so the check below decides.
  if (::mkdir(folder.c_str(), folder_mode) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
  if (!std::filesystem::is_directory(folder, error)) {
    return std::unexpected(error ? error.message() : std::string("Not a directory"));
  }
  return {};
}

std::expected<void, std::string> sync_folder(const std::filesystem::path& folder) {
  return sync_path(folder, O_RDONLY | O_DIRECTORY);
}

// Read access is enough, as fsync flushes the file's data whichever descriptor wrote it.
std::expected<void, std::string> sync_file(const std::filesystem::path& file) { return sync_path(file, O_RDONLY); }

#else
std::expected<void, std::string> create_folders(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  return {};
}

// Windows writes renames and file content through (core/windows/state_file_windows.cpp).
std::expected<void, std::string> sync_folder(const std::filesystem::path&) { return {}; }
std::expected<void, std::string> sync_file(const std::filesystem::path&) { return {}; }
#endif

}  // namespace tavren
