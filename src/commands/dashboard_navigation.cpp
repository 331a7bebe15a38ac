/*
 * Moves the main window to the Core's dashboard and answers the page in the same call, with no
 * blocking task. The request passes three gates in order: no active update session, a valid
 * address, an available window. Only then does hand_off_window_to_dashboard decide what happens,
 * and its outcome becomes one log row and one reply. Some outcomes share a reply text, so the
 * row's code is what tells them apart.
 */
#include "commands/dashboard_navigation.h"

#include <chrono>
#include <optional>

#include "app/dashboard_handoff.h"
#include "app/navigation.h"
#include "app/shell_view.h"
#include "app/startup_warmup.h"
#include "core/application_handle.h"
#include "core/diagnostics.h"
#include "updates/update_session.h"

namespace tavren {
namespace {

constexpr std::string_view navigation_event = "dashboard_navigation";

constexpr std::string_view update_active_code = "update_session_active";
constexpr std::string_view update_active_detail = "An update is in progress, so the window stays on the update screen.";
constexpr std::string_view url_invalid_code = "dashboard_url_invalid";
constexpr std::string_view window_missing_code = "desktop_window_missing";
constexpr std::string_view window_missing_detail = "The main Desktop WebView was unavailable.";
constexpr std::string_view deduplicated_code = "dashboard_navigation_deduplicated";
constexpr std::string_view deduplicated_detail =
    "Desktop ignored a duplicate request for the same authenticated loopback dashboard.";
constexpr std::string_view already_open_message = "The local dashboard is already open in this window.";
constexpr std::string_view loaded_detail =
    "The Desktop WebView accepted the canonical authenticated loopback dashboard.";
constexpr std::string_view opened_message = "Opened Orvel Tavren.";
constexpr std::string_view webview_failed_code = "webview_navigation_failed";
constexpr std::string_view webview_failed_detail =
    "The Desktop WebView rejected the canonical loopback navigation request.";
constexpr std::string_view returning_code = "native_frontend_returning";
constexpr std::string_view returning_detail =
    "The window is going back to the Desktop's own page, so the dashboard hand-off was left.";
constexpr std::string_view returning_message = "The window is going back to the Desktop's own page.";
constexpr std::string_view state_unavailable_code = "dashboard_navigation_state_unavailable";
constexpr std::string_view state_unavailable_detail = "The Desktop navigation single-flight state was unavailable.";

// Times from its own construction, so it is created first in the method and a row's duration
// covers the checks before it. It keeps only a reference to the application and must not outlive
// it.
class NavigationRecorder {
 public:
  explicit NavigationRecorder(const ApplicationHandle& app) : app_(app) {}

  void record(std::string_view outcome, std::optional<std::string_view> code, std::string_view detail) const {
    record_diagnostic_event(app_, {.event = navigation_event,
                                   .outcome = outcome,
                                   .code = code,
                                   .duration_ms = saturating_milliseconds(std::chrono::steady_clock::now() - start_),
                                   .detail = detail});
  }

 private:
  const ApplicationHandle& app_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

CommandResult desktop_navigate_to_dashboard(ApplicationHandle& app, NavigationController& navigation,
                                            std::string_view url) {
  const NavigationRecorder recorder(app);
  // Checked before the address is even looked at, so during an update a request cannot take the
  // window off the update screen by this route.
  if (is_update_session_active(app)) {
    recorder.record("ignored", update_active_code, update_active_detail);
    return make_failed_command_result(dashboard_update_in_progress_text);
  }
  // From here on only the validated address is used for the hand-off, not the raw text.
  const auto address = validate_dashboard_handoff_url(url);
  if (!address) {
    recorder.record("rejected", url_invalid_code, address.error());
    return make_failed_command_result(address.error());
  }
  const auto window = get_main_window(app);
  if (!window) {
    recorder.record("failed", window_missing_code, window_missing_detail);
    return make_failed_command_result(desktop_window_unavailable_text);
  }
  // The dereference relies on a validated address naming a port. The value is read only in builds
  // with TAVREN_TEST_HOOKS, hence the attribute.
  [[maybe_unused]] const std::uint16_t port = *address->port();

  // Without a default case a compiler can warn about an outcome added later. The cases return on
  // their own except `not_run`, which leaves the switch for the failure below it.
  switch (hand_off_window_to_dashboard(app, navigation, *window, *address, true)) {
    // The window may be hidden or minimized although the dashboard is in it, so it is shown,
    // restored and focused; otherwise the request would seem to do nothing.
    case WindowHandOff::already_shown:
      set_shell_view(app, ShellView::startup);
      show_window(app, *window);
      unminimize_window(app, *window);
      focus_window(app, *window);
      recorder.record("succeeded", deduplicated_code, deduplicated_detail);
      return make_command_result(true, already_open_message);
    case WindowHandOff::loaded:
      set_shell_view(app, ShellView::startup);
      recorder.record("succeeded", std::nullopt, loaded_detail);
#ifdef TAVREN_TEST_HOOKS
      start_e2e_navigation_probe(app, window, port);
#endif
      return make_command_result(true, opened_message);
    case WindowHandOff::returning_to_page:
      // Where the user sent the window last; the page that asked is being left.
      recorder.record("ignored", returning_code, returning_detail);
      return make_command_result(true, returning_message);
    // The page gets the same text for a refusal and for a hand-off that did not run; only the log
    // separates them.
    case WindowHandOff::refused:
      recorder.record("failed", webview_failed_code, webview_failed_detail);
      return make_failed_command_result(dashboard_window_refused_text);
    case WindowHandOff::not_run:
      break;
  }
  recorder.record("failed", state_unavailable_code, state_unavailable_detail);
  return make_failed_command_result(dashboard_window_refused_text);
}

namespace {

void run_navigate_to_dashboard(CommandCall& call) {
  ArgumentReader read(call);
  const auto navigation = read.controller(navigation_key);
  const auto url = read.text("url");
  // Below this line both values are dereferenced, which is valid only when the reader found them.
  if (!read.ok()) return;
  respond_command_result(call.responder, desktop_navigate_to_dashboard(call.app, *navigation, *url));
}

// Runs as a sync command, so the responder is used in place and not moved into a task.
constexpr CommandDefinition commands[] = {
    {"desktop_navigate_to_dashboard", CommandMode::sync, ReplyKind::command_result, &run_navigate_to_dashboard},
};

}  // namespace

std::span<const CommandDefinition> dashboard_navigation_commands() { return commands; }

}  // namespace tavren
