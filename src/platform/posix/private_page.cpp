#include "platform/private_page.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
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

// Only the identity of one PrivatePages: the owner of its slots.
struct PrivatePages::State {};

namespace {

// The pages not yet removed, in a table that a signal handler may read. A slot's state is
// `free_slot`, `busy_slot` (being filled or emptied) or the ticket of the live page it names;
// the owner and the path are written before the ticket is.
constexpr std::uint64_t free_slot = 0;
constexpr std::uint64_t busy_slot = 1;
struct PageSlot {
  std::atomic<std::uint64_t> state{free_slot};
  const PrivatePages::State* owner = nullptr;
  std::array<char, PATH_MAX> path{};
};
std::array<PageSlot, 64> page_slots;
std::atomic<std::uint64_t> next_ticket{busy_slot + 1};

struct PageHandle {
  std::size_t index;
  std::uint64_t ticket;
};

// Records a live page; none when the table is full or the path too long (the page is then still
// removed after its lifetime, but not at exit).
std::optional<PageHandle> record_page(const PrivatePages::State* owner, const std::filesystem::path& page) {
  const std::string& path = page.native();
  if (path.size() >= PATH_MAX) return std::nullopt;
  for (std::size_t index = 0; index < page_slots.size(); ++index) {
    auto& slot = page_slots[index];
    std::uint64_t expected = free_slot;
    if (!slot.state.compare_exchange_strong(expected, busy_slot)) continue;
    slot.owner = owner;
    std::memcpy(slot.path.data(), path.c_str(), path.size() + 1);
    const std::uint64_t ticket = next_ticket.fetch_add(1);
    slot.state.store(ticket, std::memory_order_release);
    return PageHandle{index, ticket};
  }
  return std::nullopt;
}

// Removes the page of the handle, unless it was removed already.
void remove_page(const PageHandle& handle) {
  auto& slot = page_slots[handle.index];
  std::uint64_t expected = handle.ticket;
  if (!slot.state.compare_exchange_strong(expected, busy_slot)) return;
  ::unlink(slot.path.data());
  slot.state.store(free_slot);
}

// Removes the owner's pages, or only the one named.
void remove_pages_of(const PrivatePages::State* owner, const std::optional<std::filesystem::path>& only = {}) {
  for (std::size_t index = 0; index < page_slots.size(); ++index) {
    const std::uint64_t ticket = page_slots[index].state.load(std::memory_order_acquire);
    if (ticket <= busy_slot || page_slots[index].owner != owner) continue;
    if (!only || *only == page_slots[index].path.data()) remove_page({index, ticket});
  }
  if (only) ::unlink(only->c_str());  // also when it was never recorded
}

}  // namespace

void remove_private_pages_now() noexcept {
  for (auto& slot : page_slots) {
    if (slot.state.load(std::memory_order_acquire) > busy_slot) ::unlink(slot.path.data());
  }
}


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

PrivatePages::~PrivatePages() { remove_pages_of(state_.get()); }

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
  const auto recorded = record_page(state_.get(), page);
  try {
    std::thread([recorded, page, lifetime = lifetime_] {
      std::this_thread::sleep_for(lifetime);
      if (recorded) {
        remove_page(*recorded);
      } else {
        ::unlink(page.c_str());
      }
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
  if (!opened) remove_pages_of(state_.get(), *page);
  return opened;
}

std::expected<void, OpenerFailure> open_secret_address(Opener& opener, std::string_view address) {
  static PrivatePages pages;
  return pages.open(opener, address);
}

}  // namespace tavren::platform
