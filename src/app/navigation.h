#pragma once

// What the main window may show (the application's own page, and the Core's loopback dashboard
// after a hand-off), the record of the dashboard it was handed to, and external links, which are
// checked and opened in the default browser instead of the window.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/url.h"
#include "platform/opener.h"

namespace tavren {

class ApplicationHandle;
struct ApplicationConfiguration;

// The application's own origin: its page is served on the scheme "tavren" with the host
// "localhost" (tavren://localhost/index.html).
inline constexpr std::string_view application_scheme = "tavren";
inline constexpr std::string_view application_host = "localhost";

// A URL of the application's own page: scheme "tavren", host exactly "localhost" (the engine
// reports the host in lower case), no explicit port, no user name or password. Path, query and
// fragment do not matter.
bool is_native_frontend_url(const Url& url);

// The root of the application's page, "tavren://localhost/", when the main window shows an
// embedded page; none when the configuration defines no main window page.
std::optional<Url> configured_native_frontend_url(const ApplicationConfiguration& configuration);
// True when the configured URL exists and the URL has its scheme, host and port, no credentials,
// and is a native front-end URL.
bool is_configured_native_frontend_url(const ApplicationHandle& app, const Url& url);

// The address of the application's page as the main window first loaded it; captured once and
// never cleared.
class NativeFrontendUrl {
 public:
  // Stores a copy when nothing is held yet; false when a URL was already captured.
  bool capture(const Url& url);
  std::optional<Url> read() const;

 private:
  Guarded<std::optional<Url>> url_;
};

// Captures the loaded URL when it is the configured native front end, the record is managed and
// nothing was captured before; true when this call captured it.
bool capture_native_frontend_url(ApplicationHandle& app, const Url& url);
// A copy of the captured URL, or none when the record is not managed or nothing was captured.
std::optional<Url> read_native_frontend_url(ApplicationHandle& app);

// The dashboard addresses of the main window, and the opener through which external pages are
// shown. Lock order: the last-navigated lock before the allowed-URL lock. The navigation filter
// takes only the allowed-URL lock, and only to copy the value.
class NavigationController {
 public:
  explicit NavigationController(std::shared_ptr<platform::Opener> opener = platform::system_opener());

  // A copy of the dashboard address whose origin the navigation filter lets the window reach.
  std::optional<Url> allowed_dashboard_url() const;

  // One hand-off of the window to a dashboard. Holds the last-navigated lock for its whole life,
  // so hand-offs run one at a time.
  class HandOff {
   public:
    const std::optional<Url>& last_navigated_url() const { return controller_->last_navigated_; }
    void set_last_navigated_url(std::optional<Url> url) { controller_->last_navigated_ = std::move(url); }
    // Replaces the allowed dashboard address and gives its previous value.
    std::optional<Url> exchange_allowed_dashboard_url(std::optional<Url> url);
    // Whether the window was sent back to the application's page since a hand-off last loaded a
    // dashboard.
    bool returned_to_page() const { return controller_->returned_to_page_; }
    void set_returned_to_page(bool returned) { controller_->returned_to_page_ = returned; }

   private:
    friend class NavigationController;
    explicit HandOff(NavigationController& controller)
        : controller_(&controller), lock_(controller.last_navigated_mutex_) {}
    NavigationController* controller_;
    std::unique_lock<std::mutex> lock_;
  };

  // Starts a hand-off, waiting while another one runs.
  HandOff begin_hand_off();
  // Forgets both addresses (the window is back on the application's page); waits for a hand-off
  // that runs.
  void clear_dashboard_urls();

  platform::Opener& opener() const { return *opener_; }

 private:
  mutable std::mutex last_navigated_mutex_;
  std::optional<Url> last_navigated_;
  bool returned_to_page_ = false;  // under the last-navigated lock
  mutable std::mutex allowed_mutex_;
  std::optional<Url> allowed_;
  std::shared_ptr<platform::Opener> opener_;
};

std::shared_ptr<NavigationController> get_navigation_controller_state(ApplicationHandle& app);

// The navigation filter of the main window, on the main thread before every top-level navigation.
// Allows the application's page, and the loopback dashboard (http, host 127.0.0.1, an explicit
// port other than 0, no credentials) of the allowed dashboard address's origin; anything else is
// handed to open_external_link and refused.
bool check_navigation_request(ApplicationHandle& app, const Url& url);
// The same for the address as the engine serialises it; an address that does not parse is refused.
bool check_navigation_request(ApplicationHandle& app, std::string_view url);

// Refuses every new window; its address goes to open_external_link.
bool handle_new_window_request(ApplicationHandle& app, std::string_view url);

// Told of every page load (started and finished alike): offers the address to
// capture_native_frontend_url.
void handle_page_load(ApplicationHandle& app, std::string_view url);

// True for addresses that reach this machine: 127.0.0.0/8, 0.0.0.0, ::1, ::, IPv4-mapped forms
// of those, and the name localhost and names under it (with or without a final dot).
bool is_loopback_host(const Url& url);

// The checks of an external link, in order; the parsed link, or the sentence of the first that
// fails.
std::expected<Url, std::string_view> check_external_link(std::string_view text);

// Opens a checked external HTTPS link in the default browser (its normalised form), records the
// outcome, and alerts in the main window when the browser could not be opened. Never fails
// toward its caller. Waits for the opener.
void open_external_link(ApplicationHandle& app, std::string_view text);

// Runs an opener command; none, or the user sentence of its failure.
std::expected<void, std::string> run_browser_opener(platform::Opener& opener, const platform::OpenerCommand& command);
// Opens the address in the default browser through the opener; none, or the failure sentence.
std::expected<void, std::string> open_in_default_browser(platform::Opener& opener, std::string_view url);
// The same through the opener of the managed NavigationController (the system opener when none
// is managed).
std::expected<void, std::string> open_in_default_browser(ApplicationHandle& app, std::string_view url);
// Opens an address that carries a secret the same way, through a private page (private_page.h),
// so that the address is on no command line.
std::expected<void, std::string> open_secret_in_default_browser(ApplicationHandle& app, std::string_view url);

}  // namespace tavren
