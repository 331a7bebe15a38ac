#pragma once

// Opens an address that carries a secret (a session token, a callback secret) in the user's
// default browser without putting it on any command line. On Linux every local user can read
// every process's command line, so the address is written into a small page that only this user
// can read and the browser is given the page's file address; the page sends the browser on and
// is removed once the browser has had time to read it, and at exit. Windows hands the address to
// its opener as before.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/opener.h"

namespace tavren::platform {

// How long a page stays before it is removed: long enough for a browser that starts cold on a
// loaded machine to read it.
inline constexpr std::chrono::milliseconds private_page_lifetime{60'000};

// The name of the pages' folder inside the user's runtime directory (or data directory).
inline constexpr std::string_view private_page_folder_name = "orvel-tavren-desktop-pages";

// The page that sends the browser on to the address: a script that replaces the page with the
// address (so that Back does not return to a removed file) and a refresh for a browser without
// scripts. The address is escaped for both places.
std::string private_page_html(std::string_view address);

// The "file://" address of a page, every byte of its path but letters, digits and "/-._~"
// percent-encoded.
std::string private_page_address(const std::filesystem::path& page);

// The folder for the pages: a non-hidden folder in the session's runtime directory when that is a
// real directory of this user that nobody else can enter, else in the user's data directory.
// A browser confined to the home directory's visible files, or to none of the hidden folders,
// can still read the runtime directory's pages. None when neither place exists.
std::expected<std::filesystem::path, std::string> default_private_page_folder();

// The pages of one process. Not copyable; every page it wrote and has not yet removed is removed
// when it is destroyed (the process-wide one at exit).
class PrivatePages {
 public:
  // `folder` (when none, default_private_page_folder() at each write) is made with mode 0700 when
  // missing; an existing one must be a real directory owned by this user that nobody else can
  // enter, or the page is refused.
  explicit PrivatePages(std::optional<std::filesystem::path> folder = std::nullopt,
                        std::chrono::milliseconds lifetime = private_page_lifetime);
  ~PrivatePages();
  PrivatePages(const PrivatePages&) = delete;
  PrivatePages& operator=(const PrivatePages&) = delete;

  // Writes a new page (mode 0600, a name of random letters) for the address and schedules its
  // removal after the lifetime; the page's path, or why it could not be written.
  std::expected<std::filesystem::path, std::string> write(std::string_view address);

  // Writes a page and hands its file address to the opener's default browser command.
  // `page_not_written` when the page could not be written; the page is removed at once when the
  // opener fails.
  std::expected<void, OpenerFailure> open(Opener& opener, std::string_view address);

  struct State;  // the identity under which its pages are recorded

 private:
  std::optional<std::filesystem::path> folder_;
  std::chrono::milliseconds lifetime_;
  std::shared_ptr<State> state_;
};

// Removes every page of the process that is still there; only what a signal handler may do, so
// the end of the process and its termination signals call it (a process that ends with _Exit or
// by a signal runs no destructors). Nothing on Windows.
void remove_private_pages_now() noexcept;

// Opens the secret address in the default browser through the opener: on Linux through the
// process's private pages in default_private_page_folder(), removed at the latest at exit; on
// Windows with the opener's own command.
std::expected<void, OpenerFailure> open_secret_address(Opener& opener, std::string_view address);

}  // namespace tavren::platform
