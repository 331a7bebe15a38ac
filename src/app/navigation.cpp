/*
 * Decides which addresses the application's window may show and passes the others to the system
 * browser. A navigation is allowed for the native frontend or for the one dashboard origin held by
 * NavigationController; anything else goes to open_external_link, which validates it, opens it and
 * records the outcome. Page loads feed a separate record, NativeFrontendUrl, which keeps the first
 * matching frontend address for later reads. The controller and that record are both looked up in
 * the application's controllers, and the code copes with either being absent.
 */
#include "app/navigation.h"

#include <array>
#include <chrono>
#include <cstdint>

#include "app/shell_view.h"
#include "app/startup_warmup.h"
#include "core/application_configuration.h"
#include "core/application_handle.h"
#include "core/diagnostics.h"
#include "platform/private_page.h"

namespace tavren {
namespace {

constexpr std::string_view configured_native_frontend_text = "tavren://localhost/";
constexpr std::size_t external_link_limit = 8192;

constexpr std::string_view link_missing_or_too_large = "The external link is missing or too large.";
constexpr std::string_view link_malformed = "The external link is malformed.";
constexpr std::string_view link_not_https = "Only HTTPS external links can be opened.";
constexpr std::string_view link_has_credentials = "The external link must not include credentials.";
constexpr std::string_view link_missing_host = "The external link is missing a host.";
constexpr std::string_view link_is_loopback = "Loopback addresses cannot be opened as external links.";

constexpr std::string_view external_link_event = "external_link";
constexpr std::string_view external_link_invalid_code = "external_url_invalid";
constexpr std::string_view browser_handoff_failed_code = "browser_handoff_failed";
constexpr std::string_view external_link_opened_detail = "Opened a validated external HTTPS link in the system browser.";
constexpr std::string_view browser_alert_script =
    "window.alert('Your browser could not be opened. Try the link again. If it fails again, check your default "
    "browser in system settings.');";

constexpr std::string_view capture_event = "native_frontend_capture";
constexpr std::string_view capture_code = "native_url_captured";
constexpr std::string_view capture_detail = "The configured native frontend origin was captured for later restores.";

constexpr std::string_view browser_not_started = "The operating system could not start the default browser.";
constexpr std::string_view browser_rejected = "The operating system rejected opening this link in the default browser.";
constexpr std::string_view browser_page_not_written =
    "Orvel Tavren could not write the private page through which the default browser opens this address.";

constexpr std::string_view dashboard_host = "127.0.0.1";

bool is_loopback_ipv4(std::uint32_t address) { return (address >> 24) == 127 || address == 0; }

bool is_localhost_name(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  constexpr std::string_view localhost = "localhost";
  // The leading dot keeps the match on a label boundary: "app.localhost" matches and
  // "notlocalhost" does not.
  constexpr std::string_view under_localhost = ".localhost";
  return name == localhost || name.ends_with(under_localhost);
}

// The caller passes the time at which it began, so the duration covers validation and the hand-off
// to the browser. The code is absent for a success.
void record_external_link(ApplicationHandle& app, std::string_view outcome, std::optional<std::string_view> code,
                          std::chrono::steady_clock::time_point start, std::string_view detail) {
  record_diagnostic_event(app, {.event = external_link_event,
                                .outcome = outcome,
                                .code = code,
                                .duration_ms = saturating_milliseconds(std::chrono::steady_clock::now() - start),
                                .detail = detail});
}

}  // namespace

// Path, query and fragment are not examined, so any page of the application's own origin
// qualifies. A port or credentials rule the address out.
bool is_native_frontend_url(const Url& url) {
  return !url.has_credentials() && !url.port() && url.scheme() == application_scheme &&
         url.host_kind() == UrlHostKind::opaque && url.hostname() == application_host;
}

std::optional<Url> configured_native_frontend_url(const ApplicationConfiguration& configuration) {
  // Without a main window label and page there is no configured frontend;
  // is_configured_native_frontend_url then refuses every address and nothing is captured.
  if (configuration.main_window.label.empty() || configuration.main_window.page.empty()) return std::nullopt;
  return parse_url(configured_native_frontend_text);
}

bool is_configured_native_frontend_url(const ApplicationHandle& app, const Url& url) {
  const auto configured = configured_native_frontend_url(app.configuration());
  return configured && url.scheme() == configured->scheme() && url.host_kind() == configured->host_kind() &&
         url.hostname() == configured->hostname() && url.port() == configured->port() && !url.has_credentials() &&
         is_native_frontend_url(url);
}

// The first address wins: once one is held, later calls return false and leave it unchanged. The
// test and the assignment stay inside one update call so that they form a single step.
bool NativeFrontendUrl::capture(const Url& url) {
  return url_.update([&](std::optional<Url>& held) {
    if (held) return false;
    held = url;
    return true;
  });
}

std::optional<Url> NativeFrontendUrl::read() const { return url_.read(); }

// Returns true just for the call that stores the address. Later page loads end at capture(), so
// the diagnostic event is not repeated for them.
bool capture_native_frontend_url(ApplicationHandle& app, const Url& url) {
  if (!is_configured_native_frontend_url(app, url)) return false;
  const auto record = app.controllers().get<NativeFrontendUrl>();
  if (!record || !is_native_frontend_url(url)) return false;
  if (!record->capture(url)) return false;
  record_diagnostic_event(
      app, {.event = capture_event, .outcome = "succeeded", .code = capture_code, .detail = capture_detail});
  return true;
}

std::optional<Url> read_native_frontend_url(ApplicationHandle& app) {
  const auto record = app.controllers().get<NativeFrontendUrl>();
  if (!record) return std::nullopt;
  return record->read();
}

NavigationController::NavigationController(std::shared_ptr<platform::Opener> opener) : opener_(std::move(opener)) {
  if (!opener_) opener_ = platform::system_opener();
}

std::optional<Url> NavigationController::allowed_dashboard_url() const {
  // The copy is made under the lock, so the caller can use it while another thread exchanges the
  // address.
  std::scoped_lock lock(allowed_mutex_);
  return allowed_;
}

std::optional<Url> NavigationController::HandOff::exchange_allowed_dashboard_url(std::optional<Url> url) {
  std::scoped_lock lock(controller_->allowed_mutex_);
  // After the swap the parameter holds the former address, which is returned so that the caller
  // can restore or compare it. Passing nullopt withdraws the permission.
  std::swap(controller_->allowed_, url);
  return url;
}

NavigationController::HandOff NavigationController::begin_hand_off() { return HandOff(*this); }

// Once the allowed address is gone, check_navigation_request accepts no dashboard page until a
// hand-off sets a new one.
void NavigationController::clear_dashboard_urls() {
  auto hand_off = begin_hand_off();
  hand_off.set_last_navigated_url(std::nullopt);
  hand_off.exchange_allowed_dashboard_url(std::nullopt);
}

std::shared_ptr<NavigationController> get_navigation_controller_state(ApplicationHandle& app) {
  return app.controllers().get<NavigationController>();
}

// True lets the window load the address; false means it was passed to open_external_link instead.
// With a dashboard allowed on port 4100, another page on that port loads. One on port 4200 is
// turned away, and open_external_link then denies it because it is not HTTPS.
bool check_navigation_request(ApplicationHandle& app, const Url& url) {
  const auto controller = get_navigation_controller_state(app);
  const auto allowed = controller ? controller->allowed_dashboard_url() : std::nullopt;
  if (is_native_frontend_url(url)) return true;
  const bool loopback_dashboard = url.scheme() == "http" && url.host_kind() == UrlHostKind::ipv4 &&
                                  url.hostname() == dashboard_host && url.port() && *url.port() != 0 &&
                                  !url.has_credentials();
  // Being a loopback address is not enough: without an allowed address, or without a controller,
  // this fails.
  if (loopback_dashboard && allowed && same_origin(url, *allowed)) return true;
  open_external_link(app, url.href());
  return false;
}

bool check_navigation_request(ApplicationHandle& app, std::string_view url) {
  if (const auto parsed = parse_url(url)) return check_navigation_request(app, *parsed);
  // Text that cannot be parsed still goes through open_external_link, so the refusal is recorded
  // as a diagnostic event.
  open_external_link(app, url);
  return false;
}

// Returns false for every address, so no second window is granted. Even the application's own
// address is treated as an external link here, and is denied because its scheme is not https.
bool handle_new_window_request(ApplicationHandle& app, std::string_view url) {
  open_external_link(app, url);
  return false;
}

void handle_page_load(ApplicationHandle& app, std::string_view url) {
  // Runs for each page load; capture_native_frontend_url sorts out foreign pages and repeated
  // loads.
  if (const auto parsed = parse_url(url)) capture_native_frontend_url(app, *parsed);
}

bool is_loopback_host(const Url& url) {
  switch (url.host_kind()) {
    case UrlHostKind::ipv4: {
      return is_loopback_ipv4(*url.ipv4_address());
    }
    case UrlHostKind::ipv6: {
      // Eight groups of 16 bits, the most significant first.
      const auto p = *url.ipv6_address();
      const bool leading_zeros = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0;
      if (!leading_zeros) return false;
      if (p[5] == 0 && p[6] == 0 && (p[7] == 0 || p[7] == 1)) return true;  // :: and ::1
      // An IPv4-mapped address carries the IPv4 address in its last two groups: ::ffff:7f00:1 has
      // 0x7f00 and 1, which join to 0x7f000001, so it is judged as 127.0.0.1.
      if (p[5] == 0xffff) return is_loopback_ipv4((std::uint32_t{p[6]} << 16) | p[7]);
      return false;
    }
    case UrlHostKind::domain:
      return is_localhost_name(url.hostname());
    default:
      return false;
  }
}

std::expected<Url, std::string_view> check_external_link(std::string_view text) {
  // The length is tested before parsing, which bounds the parser's work; exactly 8192 bytes still
  // pass.
  if (text.empty() || text.size() > external_link_limit) return std::unexpected(link_missing_or_too_large);
  auto url = parse_url(text);
  if (!url) return std::unexpected(link_malformed);
  if (url->scheme() != "https") return std::unexpected(link_not_https);
  if (url->has_credentials()) return std::unexpected(link_has_credentials);
  // Needed before the loopback test, which answers false for an empty host and would let it
  // through.
  if (!url->has_host() || url->host_kind() == UrlHostKind::empty) return std::unexpected(link_missing_host);
  if (is_loopback_host(*url)) return std::unexpected(link_is_loopback);
  // The parsed address is returned so that callers open exactly what was checked, not the raw
  // text.
  return std::move(*url);
}

// Gives the caller no result: each path records one external_link event, and a browser failure is
// also shown to the user. A link that fails validation is recorded without an alert.
void open_external_link(ApplicationHandle& app, std::string_view text) {
  const auto start = std::chrono::steady_clock::now();
  const auto link = check_external_link(text);
  if (!link) {
    record_external_link(app, "denied", external_link_invalid_code, start, link.error());
    return;
  }
  const auto opened = open_in_default_browser(app, link->href());
  if (opened) {
    record_external_link(app, "succeeded", std::nullopt, start, external_link_opened_detail);
    return;
  }
  record_external_link(app, "denied", browser_handoff_failed_code, start, opened.error());
  // The alert needs a main window to run in; without one, the event recorded above is the only
  // trace of the failure.
  if (const auto window = get_main_window(app)) eval_window_script(app, *window, std::string(browser_alert_script));
}

namespace {

std::expected<void, std::string> browser_outcome(const std::expected<void, platform::OpenerFailure>& ran) {
  if (ran) return {};
  switch (ran.error()) {
    case platform::OpenerFailure::rejected:
      return std::unexpected(std::string(browser_rejected));
    case platform::OpenerFailure::page_not_written:
      return std::unexpected(std::string(browser_page_not_written));
    case platform::OpenerFailure::could_not_start:
      // Leaves the switch for the shared return below, which also covers a failure value that no
      // case names.
      break;
  }
  return std::unexpected(std::string(browser_not_started));
}

// Lets links open even when no controller is managed, by using the system's opener.
platform::Opener& opener_of(ApplicationHandle& app) {
  if (const auto controller = get_navigation_controller_state(app)) return controller->opener();
  return *platform::system_opener();
}

}  // namespace

std::expected<void, std::string> run_browser_opener(platform::Opener& opener, const platform::OpenerCommand& command) {
  return browser_outcome(opener.run(command));
}

std::expected<void, std::string> open_in_default_browser(platform::Opener& opener, std::string_view url) {
  return run_browser_opener(opener, platform::default_browser_command(url));
}

// The address is not validated at this level; open_external_link does that before it calls here,
// and other callers must do it themselves.
std::expected<void, std::string> open_in_default_browser(ApplicationHandle& app, std::string_view url) {
  return open_in_default_browser(opener_of(app), url);
}

// Goes through open_secret_address instead of building a browser command from the address, but its
// failures are turned into the same user texts by browser_outcome.
std::expected<void, std::string> open_secret_in_default_browser(ApplicationHandle& app, std::string_view url) {
  return browser_outcome(platform::open_secret_address(opener_of(app), url));
}

}  // namespace tavren
