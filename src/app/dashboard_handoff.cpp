#include "app/dashboard_handoff.h"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "app/navigation.h"
#include "app/shell_view.h"
#include "app/startup_warmup.h"
#include "app/test_hooks.h"
#include "core/application_handle.h"
#include "core/diagnostics.h"
#include "updates/update_session.h"

namespace tavren {
namespace {

constexpr std::size_t handoff_limit_bytes = 8192;
constexpr std::size_t session_token_limit_bytes = 4096;
constexpr std::string_view dashboard_scheme = "http";
constexpr std::string_view dashboard_host = "127.0.0.1";
constexpr std::string_view dashboard_path = "/";
constexpr std::string_view dashboard_query = "desktop_embed=1";
constexpr std::string_view session_fragment_key = "tavren-token=";
constexpr std::string_view session_token_prefix = TAVREN_SESSION_TOKEN_PREFIX;
static_assert(session_token_prefix.size() == 4, "the session-token prefix has four characters");

constexpr std::string_view home_route_name = "home";
constexpr std::string_view inbox_route_name = "inbox";
constexpr std::string_view home_route_path = "/";
constexpr std::string_view inbox_route_path = "/inbox";

constexpr std::string_view restore_event = "native_frontend_restore";
constexpr std::string_view restore_window_missing_code = "main_window_missing";
constexpr std::string_view restore_window_missing_detail = "The main window was unavailable for native frontend restore.";
constexpr std::string_view restore_unavailable_code = "native_frontend_url_unavailable";
constexpr std::string_view restore_unavailable_detail =
    "No validated native frontend URL was captured; the current view was left unchanged.";
constexpr std::string_view restore_invalid_code = "native_frontend_url_invalid";
constexpr std::string_view restore_invalid_detail =
    "The captured native frontend URL failed validation and was not used.";
constexpr std::string_view restore_current_code = "native_frontend_already_current";
constexpr std::string_view restore_current_detail = "The WebView was already showing the validated native frontend.";
constexpr std::string_view restore_requested_code = "native_frontend_navigation_requested";
constexpr std::string_view restore_requested_detail = "Desktop requested navigation to the validated native frontend.";
constexpr std::string_view restore_failed_code = "native_frontend_navigation_failed";
constexpr std::string_view restore_failed_detail = "The WebView rejected navigation to the validated native frontend.";

#ifdef TAVREN_TEST_HOOKS
constexpr std::string_view probe_canonical_value = "canonical-loopback";
constexpr std::string_view probe_failed_value = "failed";
#endif

bool is_token_part(std::string_view part) {
  if (part.empty()) return false;
  for (const char character : part) {
    const bool allowed = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
                         (character >= '0' && character <= '9') || character == '_' || character == '-';
    if (!allowed) return false;
  }
  return true;
}

// The loopback dashboard's shape without its session: http, 127.0.0.1, an explicit port other
// than 0, path "/", no credentials.
bool is_loopback_dashboard_location(const Url& url) {
  return url.port() && *url.port() != 0 && url.scheme() == dashboard_scheme && url.host_kind() == UrlHostKind::ipv4 &&
         url.hostname() == dashboard_host && url.pathname() == dashboard_path && !url.has_credentials();
}

// The same session of the same dashboard, whatever the route: equal once both are on the home path.
bool same_dashboard_session(Url one, Url other) {
  one.set_pathname(home_route_path);
  other.set_pathname(home_route_path);
  return one == other;
}

struct RestoreOutcome {
  std::string_view outcome;
  std::string_view code;
  std::string_view detail;
};

// Steps of the restore that touch the window; on the main thread, with the hand-off held.
RestoreOutcome restore_window_location(ApplicationHandle& app, ShellWindow& window) {
  const auto captured = read_native_frontend_url(app);
  if (!captured) return {"failed", restore_unavailable_code, restore_unavailable_detail};
  if (!is_configured_native_frontend_url(app, *captured)) return {"failed", restore_invalid_code, restore_invalid_detail};
  const auto current = window.current_url();
  // A load still on its way elsewhere (a dashboard hand-off that has not committed) would take the
  // window from the page once it commits: the page is loaded again, which ends that load.
  const auto loading = window.loading_url();
  const bool staying = !loading || *loading == captured->href();
  if (current && *current == captured->href() && staying) {
    return {"succeeded", restore_current_code, restore_current_detail};
  }
  if (window.navigate(captured->href())) return {"succeeded", restore_requested_code, restore_requested_detail};
  return {"failed", restore_failed_code, restore_failed_detail};
}

// Whether the page's start-up road, which hands the window to the dashboard, is what the user has
// on screen: the start-up view, or an update session (its "Continue to dashboard").
bool start_up_road_shown(ApplicationHandle& app) {
  if (const auto sessions = get_update_session_controller_state(app)) {
    if (read_update_session(*sessions).phase != UpdateSessionPhase::idle) return true;
  }
  const auto shell = get_shell_view_controller_state(app);
  return !shell || shell->get() == ShellView::startup;
}

void record_restore(const ApplicationHandle& app, const RestoreOutcome& outcome) {
  record_diagnostic_event(app, {.event = restore_event, .outcome = outcome.outcome, .code = outcome.code,
                                .detail = outcome.detail});
}

void bring_window_forward(ApplicationHandle& app, ShellWindow& window) {
  show_window(app, window);
  unminimize_window(app, window);
  focus_window(app, window);
}

}  // namespace

std::expected<Url, std::string_view> validate_dashboard_handoff_url(std::string_view text) {
  if (text.empty() || text.size() > handoff_limit_bytes) return std::unexpected(dashboard_handoff_too_large_text);
  auto url = parse_url(text);
  if (!url) return std::unexpected(dashboard_handoff_malformed_text);
  if (!url->port()) return std::unexpected(dashboard_handoff_port_text);
  if (!is_loopback_dashboard_location(*url)) return std::unexpected(dashboard_handoff_not_loopback_text);
  if (url->query() != dashboard_query) return std::unexpected(dashboard_handoff_query_text);
  const auto fragment = url->fragment();
  if (!fragment || !fragment->starts_with(session_fragment_key)) {
    return std::unexpected(dashboard_handoff_session_missing_text);
  }
  if (!is_dashboard_session_token(fragment->substr(session_fragment_key.size()))) {
    return std::unexpected(dashboard_handoff_session_invalid_text);
  }
  return std::move(*url);
}

bool is_dashboard_session_token(std::string_view token) {
  if (token.size() > session_token_limit_bytes) return false;
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return false;
  const auto second_dot = token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return false;
  const auto prefix = token.substr(0, first_dot);
  const auto middle = token.substr(first_dot + 1, second_dot - first_dot - 1);
  const auto last = token.substr(second_dot + 1);
  // A third dot makes a fourth part, which the character check of the last part refuses.
  return prefix == session_token_prefix && is_token_part(middle) && is_token_part(last);
}

std::string_view dashboard_route_name(DashboardRoute route) {
  return route == DashboardRoute::inbox ? inbox_route_name : home_route_name;
}

std::string_view dashboard_route_path(DashboardRoute route) {
  return route == DashboardRoute::inbox ? inbox_route_path : home_route_path;
}

WindowHandOff hand_off_window_to_dashboard(ApplicationHandle& app, NavigationController& navigation,
                                           ShellWindow& window, const Url& address, bool skip_when_shown) {
  WindowHandOff result = WindowHandOff::not_run;
  const bool ran = app.run_on_main_thread([&] {
    std::optional<Url> shown;
    std::optional<Url> loading;
    if (skip_when_shown) {
      if (const auto current = window.current_url()) shown = parse_url(*current);
      if (const auto pending = window.loading_url()) loading = parse_url(*pending);
    }
    auto hand_off = navigation.begin_hand_off();
    // The window is on its way back to the application's page (the user chose settings, say): a
    // hand-off that the page being left still sent must not take the window from there.
    // Once it is there and shows settings or diagnostics, the same holds for a hand-off the page
    // left behind (sent before the page was loaded again, carried out after): the page asks again
    // only from the start-up view, which "Back" sets before its run starts.
    const bool left_by_user = skip_when_shown && hand_off.returned_to_page() && !start_up_road_shown(app);
    if ((loading && is_native_frontend_url(*loading)) || left_by_user) {
      result = WindowHandOff::returning_to_page;
      return;
    }
    // A request that comes while the window still loads the address is the same navigation; so is
    // one that comes while the window loads another route of the same session (a tray action took
    // the window there after the request's sender had asked): the window is already on its way to
    // that dashboard, and loading the home route again would undo the route that was asked last.
    const bool showing = (shown && *shown == address) || (loading && *loading == address);
    const bool loading_same_session = loading && hand_off.last_navigated_url() == *loading &&
                                      same_dashboard_session(*loading, address);
    if ((showing && hand_off.last_navigated_url() == address) || loading_same_session) {
      result = WindowHandOff::already_shown;
      return;
    }
    auto previous_allowed = hand_off.exchange_allowed_dashboard_url(address);
    if (window.navigate(address.href())) {
      hand_off.set_last_navigated_url(address);
      hand_off.set_returned_to_page(false);
      result = WindowHandOff::loaded;
    } else {
      hand_off.exchange_allowed_dashboard_url(std::move(previous_allowed));
      result = WindowHandOff::refused;
    }
  });
  return ran ? result : WindowHandOff::not_run;
}

std::expected<void, std::string> open_dashboard_in_browser(ApplicationHandle& app, std::string_view text) {
  const auto address = validate_dashboard_handoff_url(text);
  if (!address) return std::unexpected(std::string(address.error()));
  return open_secret_in_default_browser(app, address->href());
}

std::expected<void, std::string> open_dashboard_in_window(ApplicationHandle& app, std::string_view text,
                                                          DashboardRoute route) {
  if (is_update_session_active(app)) return std::unexpected(std::string(dashboard_update_in_progress_text));
  auto address = validate_dashboard_handoff_url(text);
  if (!address) return std::unexpected(std::string(address.error()));
  address->set_pathname(dashboard_route_path(route));
  const auto window = get_main_window(app);
  if (!window) return std::unexpected(std::string(desktop_window_unavailable_text));
  const auto navigation = get_navigation_controller_state(app);
  if (!navigation) return std::unexpected(std::string(navigation_state_unavailable_text));
  switch (hand_off_window_to_dashboard(app, *navigation, *window, *address, false)) {
    case WindowHandOff::loaded:
    case WindowHandOff::already_shown:
      break;
    case WindowHandOff::refused:
    case WindowHandOff::returning_to_page:  // only the page's own hand-off is left so
    case WindowHandOff::not_run:
      return std::unexpected(std::string(dashboard_window_refused_text));
  }
  set_shell_view(app, ShellView::startup);
  bring_window_forward(app, *window);
  return {};
}

void restore_native_frontend(ApplicationHandle& app) {
  const auto navigation = get_navigation_controller_state(app);
  const auto window = get_main_window(app);
  if (!window) {
    if (navigation) navigation->clear_dashboard_urls();
    record_restore(app, {"failed", restore_window_missing_code, restore_window_missing_detail});
    return;
  }
  std::optional<RestoreOutcome> outcome;
  const bool ran = app.run_on_main_thread([&] {
    // Held while the window moves, so that no dashboard hand-off runs in between.
    std::optional<NavigationController::HandOff> hand_off;
    if (navigation) {
      hand_off.emplace(navigation->begin_hand_off());
      hand_off->set_last_navigated_url(std::nullopt);
      hand_off->exchange_allowed_dashboard_url(std::nullopt);
      hand_off->set_returned_to_page(true);
    }
    outcome = restore_window_location(app, *window);
  });
  if (!ran || !outcome) {
    if (navigation) navigation->clear_dashboard_urls();
    outcome = RestoreOutcome{"failed", restore_failed_code, restore_failed_detail};
  }
  record_restore(app, *outcome);
  bring_window_forward(app, *window);
}

#ifdef TAVREN_TEST_HOOKS
void probe_e2e_navigation(ApplicationHandle& app, ShellWindow& window, std::uint16_t port,
                          NavigationProbeSchedule schedule) {
  const auto start = std::chrono::steady_clock::now();
  for (int attempt = 1; attempt <= schedule.attempts; ++attempt) {
    if (const auto text = read_window_url(app, window)) {
      const auto url = parse_url(*text);
      if (url && is_loopback_dashboard_location(*url) && *url->port() == port && url->query() == dashboard_query) {
        write_test_hook_line(navigation_status_hook, probe_canonical_value);
        write_test_hook_line(navigation_ms_hook,
                             std::to_string(saturating_milliseconds(std::chrono::steady_clock::now() - start)));
        return;
      }
    }
    if (attempt < schedule.attempts) std::this_thread::sleep_for(schedule.interval);
  }
  write_test_hook_line(navigation_status_hook, probe_failed_value);
}

bool start_e2e_navigation_probe(ApplicationHandle& app, std::shared_ptr<ShellWindow> window, std::uint16_t port) {
  if (!window || !test_hook_enabled(navigation_status_hook)) return false;
  try {
    std::thread([&app, window = std::move(window), port] { probe_e2e_navigation(app, *window, port); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;  // a test hook; the navigation itself went through
  }
}
#endif

std::expected<void, std::string> SystemDashboardBrowser::open_dashboard(ApplicationHandle& app, std::string_view url) {
  return open_dashboard_in_browser(app, url);
}

std::shared_ptr<DashboardBrowser> make_dashboard_browser() { return std::make_shared<SystemDashboardBrowser>(); }

}  // namespace tavren
