#pragma once

// The Core's local dashboard in the main window or the default browser: the one shape of session
// address the Desktop accepts, the hand-off of the main window to it, and the way back to the
// application's own page.
//
// Main-thread rule. Every section that holds the NavigationController's last-navigated lock
// across a window operation runs on the main thread (carried there and awaited when called
// elsewhere). Window operations themselves run on the main thread, so a worker that held the
// lock while it waited for the main thread would deadlock a main thread that asks for the lock;
// under this rule the main thread waits for the lock only while another thread holds it briefly
// without touching the window (NavigationController::clear_dashboard_urls).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/url.h"

namespace tavren {

class ApplicationHandle;
class NavigationController;
class ShellWindow;

// The sentences of validate_dashboard_handoff_url, in the order of its checks. None of them
// contains any part of the address.
inline constexpr std::string_view dashboard_handoff_too_large_text = "The dashboard handoff is missing or too large.";
inline constexpr std::string_view dashboard_handoff_malformed_text = "The dashboard handoff is malformed.";
inline constexpr std::string_view dashboard_handoff_port_text =
    "The dashboard handoff is missing an explicit local port.";
inline constexpr std::string_view dashboard_handoff_not_loopback_text =
    "The dashboard handoff is not an authenticated local loopback URL.";
inline constexpr std::string_view dashboard_handoff_query_text =
    "The dashboard handoff has unexpected query parameters.";
inline constexpr std::string_view dashboard_handoff_session_missing_text =
    "The dashboard handoff is missing its scoped session.";
inline constexpr std::string_view dashboard_handoff_session_invalid_text =
    "The dashboard handoff contains an invalid scoped session.";

// The answers of the window hand-off that its callers show or record.
inline constexpr std::string_view dashboard_update_in_progress_text =
    "An update is in progress. The dashboard opens when it finishes.";
inline constexpr std::string_view desktop_window_unavailable_text = "The Orvel Tavren Desktop window is unavailable.";
inline constexpr std::string_view dashboard_window_refused_text =
    "Orvel Tavren could not open the dashboard in this window.";
inline constexpr std::string_view navigation_state_unavailable_text = "Desktop could not read its navigation state.";

// Checks a dashboard session address: 1 to 8192 bytes; a WHATWG URL; an explicit port (the
// scheme's default port counts as none) other than 0; scheme "http", host "127.0.0.1", path "/",
// no credentials; the query exactly "desktop_embed=1"; the fragment "tavren-token=" followed by
// a session token. The checks read the parsed address, so "HTTP://127.1:8080" counts as the
// normalised "http://127.0.0.1:8080/". The parsed address, or the sentence of the first check
// that fails.
std::expected<Url, std::string_view> validate_dashboard_handoff_url(std::string_view text);

// A dashboard session token: at most 4096 bytes; three parts split at "."; the first the
// build's four-character token prefix, the other two non-empty runs of ASCII letters, digits,
// "_" and "-".
bool is_dashboard_session_token(std::string_view token);

// Where in the dashboard the window goes.
enum class DashboardRoute { home, inbox };
// "home" or "inbox", as diagnostics name it.
std::string_view dashboard_route_name(DashboardRoute route);
// "/" or "/inbox".
std::string_view dashboard_route_path(DashboardRoute route);

// What the window hand-off did.
enum class WindowHandOff {
  loaded,         // the web view accepted the address; both addresses now hold it
  already_shown,  // the window shows the address, or is still loading it, and it was the last one
                  // loaded: nothing done
  refused,        // the web view refused; the allowed address is what it was before
  returning_to_page,  // the window is loading the application's page again, or a restore took it
                      // there and it shows settings or diagnostics (the page's own hand-off
                      // only): nothing done
  not_run,        // the main thread could not run the hand-off; nothing changed
};

// The single-flight hand-off of the main window to a validated dashboard address, on the main
// thread: takes the last-navigated lock (waiting while another hand-off runs); with
// `skip_when_shown`, gives already_shown when the last-loaded address equals the address and the
// window shows it or is still loading it (a second request before the first load has committed is
// the same navigation, not a new one), and when the window is still loading the last-loaded
// address and that is another route of the same session; also with `skip_when_shown` (the page's
// own hand-off), gives returning_to_page when the window is loading the application's page, where
// a restore sent it after the page had asked, and when a restore took the window to the page since
// the last load and the shell view is settings or diagnostics with no update session on screen.
// Otherwise stores the address as the allowed dashboard address (releasing that lock before the
// web view is asked), asks the web view to load it and then records it as the last-loaded address
// (the restore's return is over), or puts the previous allowed address back when the web view
// refused.
WindowHandOff hand_off_window_to_dashboard(ApplicationHandle& app, NavigationController& navigation,
                                           ShellWindow& window, const Url& address, bool skip_when_shown);

// Opens a validated session address in the default browser (its normalised form, through a
// private page: open_secret_in_default_browser); none, or the validation's sentence or the
// browser opener's.
std::expected<void, std::string> open_dashboard_in_browser(ApplicationHandle& app, std::string_view text);

// The dashboard's hand-off to the default browser as the start-up threads reach it (test builds:
// ORVEL_TAVREN_DESKTOP_E2E_BROWSER_STATUS). make_dashboard_browser() gives SystemDashboardBrowser.
class DashboardBrowser {
 public:
  virtual ~DashboardBrowser() = default;
  virtual std::expected<void, std::string> open_dashboard(ApplicationHandle& app, std::string_view url) = 0;
};

// open_dashboard_in_browser.
class SystemDashboardBrowser final : public DashboardBrowser {
 public:
  std::expected<void, std::string> open_dashboard(ApplicationHandle& app, std::string_view url) override;
};

std::shared_ptr<DashboardBrowser> make_dashboard_browser();

// Hands the main window to the dashboard route of a session address, from any thread: refuses
// while an update session is on screen, validates, sets the route's path, runs the hand-off, then
// switches the shell view to startup and shows, restores and focuses the window. None, or the
// sentence of the refusal.
std::expected<void, std::string> open_dashboard_in_window(ApplicationHandle& app, std::string_view text,
                                                          DashboardRoute route);

// Brings the main window back to the application's page, from any thread: forgets both dashboard
// addresses, marks the window as returned to the page (hand_off_window_to_dashboard), navigates to
// the captured native front-end address unless the window is already there with no load elsewhere
// on its way, and shows, restores and focuses the window. Every
// outcome is only recorded as a "native_frontend_restore" diagnostic event.
void restore_native_frontend(ApplicationHandle& app);

#ifdef TAVREN_TEST_HOOKS
// How often the navigation probe looks at the window.
struct NavigationProbeSchedule {
  int attempts = 100;
  std::chrono::milliseconds interval{50};
};

// Reads the window's address until it is the loopback dashboard on the port (scheme "http", host
// "127.0.0.1", path "/", query "desktop_embed=1"; the fragment is not looked at), then writes
// ORVEL_TAVREN_DESKTOP_E2E_NAVIGATION_STATUS=canonical-loopback and
// ORVEL_TAVREN_DESKTOP_E2E_NAVIGATION_MS=<elapsed> to standard error; after the last attempt
// ORVEL_TAVREN_DESKTOP_E2E_NAVIGATION_STATUS=failed. The application must outlive the probe.
void probe_e2e_navigation(ApplicationHandle& app, ShellWindow& window, std::uint16_t port,
                          NavigationProbeSchedule schedule = {});

// Starts the probe on a detached thread when ORVEL_TAVREN_DESKTOP_E2E_NAVIGATION_STATUS is set
// (any value); whether it started.
bool start_e2e_navigation_probe(ApplicationHandle& app, std::shared_ptr<ShellWindow> window, std::uint16_t port);
#endif

}  // namespace tavren
