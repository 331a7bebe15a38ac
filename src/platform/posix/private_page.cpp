#include "platform/private_page.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/paths.h"
#include "platform/posix/unique_fd.h"

namespace tavren::platform {
namespace {

using posix::UniqueFd;

constexpr const char* runtime_dir_variable = "XDG_RUNTIME_DIR";
constexpr std::string_view page_prefix = "page-";
constexpr std::string_view page_suffix = ".html";
constexpr std::size_t page_name_random_bytes = 16;

std::string failure(const std::filesystem::path& path, std::string_view what) {
  return path.string() + ": " + std::string(what);
}

std::string system_failure(const std::filesystem::path& path) { return failure(path, std::strerror(errno)); }

// Whether the directory behind the status belongs to this user and nobody else can enter it.
std::expected<void, std::string> check_private(const std::filesystem::path& path, const struct stat& status) {
  if (!S_ISDIR(status.st_mode)) return std::unexpected(failure(path, "is not a directory"));
  if (status.st_uid != ::getuid()) return std::unexpected(failure(path, "belongs to another user"));
  if ((status.st_mode & 077) != 0) return std::unexpected(failure(path, "can be entered by other users"));
  return {};
}

// The folder, made with mode 0700 when missing, as an open descriptor. A link, a folder of
// another user and one that others can enter are refused; checked on the descriptor, so the
// folder checked is the folder written to.
std::expected<UniqueFd, std::string> open_private_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder.parent_path(), ignored);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_failure(folder));
  UniqueFd descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!descriptor) return std::unexpected(system_failure(folder));
  struct stat status {};
  if (::fstat(descriptor.get(), &status) != 0) return std::unexpected(system_failure(folder));
  if (auto checked = check_private(folder, status); !checked) return std::unexpected(checked.error());
  return descriptor;
}

std::expected<std::string, std::string> random_page_name() {
  std::array<char, page_name_random_bytes> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::unexpected(std::string("no random bytes for the page's name: ") + std::strerror(errno));
    filled += static_cast<std::size_t>(got);
  }
  constexpr std::string_view hex_digits = "0123456789abcdef";
  std::string name(page_prefix);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    name += hex_digits[byte >> 4];
    name += hex_digits[byte & 0xf];
  }
  return name + std::string(page_suffix);
}

bool write_all(int descriptor, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(descriptor, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

struct PrivatePages::State {
  std::mutex mutex;
  std::set<std::filesystem::path> pages;

  void remove(const std::filesystem::path& page) {
    const std::lock_guard lock(mutex);
    if (pages.erase(page) > 0) ::unlink(page.c_str());
  }
  void remove_all() {
    const std::lock_guard lock(mutex);
    for (const auto& page : pages) ::unlink(page.c_str());
    pages.clear();
  }
};

std::expected<std::filesystem::path, std::string> default_private_page_folder() {
  if (const char* runtime = std::getenv(runtime_dir_variable); runtime != nullptr && runtime[0] == '/') {
    const std::filesystem::path path(runtime);
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && check_private(path, status)) return path / private_page_folder_name;
  }
  if (const auto data = roaming_data_folder()) return *data / private_page_folder_name;
  return std::unexpected(std::string("neither a private runtime directory nor a data directory"));
}

PrivatePages::PrivatePages(std::optional<std::filesystem::path> folder, std::chrono::milliseconds lifetime)
    : folder_(std::move(folder)), lifetime_(lifetime), state_(std::make_shared<State>()) {}

PrivatePages::~PrivatePages() { state_->remove_all(); }

std::expected<std::filesystem::path, std::string> PrivatePages::write(std::string_view address) {
  const auto path = folder_ ? std::expected<std::filesystem::path, std::string>(*folder_) : default_private_page_folder();
  if (!path) return std::unexpected(path.error());
  auto folder = open_private_folder(*path);
  if (!folder) return std::unexpected(folder.error());
  const auto name = random_page_name();
  if (!name) return std::unexpected(name.error());
  const std::filesystem::path page = *path / *name;
  UniqueFd file(::openat(folder->get(), name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(system_failure(page));
  const bool written = ::fchmod(file.get(), 0600) == 0 && write_all(file.get(), private_page_html(address));
  if (!written || ::close(file.release()) != 0) {
    const std::string reason = system_failure(page);
    ::unlinkat(folder->get(), name->c_str(), 0);
    return std::unexpected(reason);
  }
  {
    const std::lock_guard lock(state_->mutex);
    state_->pages.insert(page);
  }
  try {
    std::thread([state = state_, page, lifetime = lifetime_] {
      std::this_thread::sleep_for(lifetime);
      state->remove(page);
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the timer: the page stays until these pages end (at exit for the process's).
  }
  return page;
}

std::expected<void, OpenerFailure> PrivatePages::open(Opener& opener, std::string_view address) {
  const auto page = write(address);
  if (!page) return std::unexpected(OpenerFailure::page_not_written);
  auto opened = opener.run(default_browser_command(private_page_address(*page)));
  if (!opened) state_->remove(*page);
  return opened;
}

std::expected<void, OpenerFailure> open_secret_address(Opener& opener, std::string_view address) {
  static PrivatePages pages;
  return pages.open(opener, address);
}

}  // namespace tavren::platform
