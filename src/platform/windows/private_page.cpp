#include "platform/private_page.h"

namespace tavren::platform {

// Another user's processes cannot read this user's command lines on Windows; the opener takes the
// address itself.
std::expected<void, OpenerFailure> open_secret_address(Opener& opener, std::string_view address) {
  return opener.run(default_browser_command(address));
}

void remove_private_pages_now() noexcept {}

}  // namespace tavren::platform
