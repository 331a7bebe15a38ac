/*
 * Brings the desktop up in a fixed order, with setup_desktop_app calling the helpers before it one
 * by one. A menu or tray that fails is written down as a diagnostic event and setup goes on, while
 * a failed window ends it. The threads it starts share the services and the warmup record through
 * shared pointers but hold the application by reference, so the application must outlive them.
 * They all start through services->start_thread; a failed start ends the process, except for the
 * warmup thread, whose failure becomes the warmup's outcome.
 */
#include "startup/desktop_setup.h"

#include <optional>

#include <asio/post.hpp>
#include <utility>

#include "app/navigation.h"
#include "app/shell_view.h"
#include "app/startup_warmup.h"
#include "app/test_hooks.h"
#include "app/tray_controller.h"
#include "base/url.h"
#include "commands/command_runtime.h"
#include "core/application_configuration.h"
#include "core/application_handle.h"
#include "core/diagnostics.h"
#include "core/preferences.h"
#include "startup/startup_services.h"
#include "startup/startup_threads.h"
#include "updates/core_update/core_update_controller.h"

namespace tavren {
namespace {

constexpr std::string_view setup_phase = "native_setup";

constexpr std::string_view launch_event = "desktop_launch";
constexpr std::string_view launch_outcome = "started";
constexpr std::string_view launch_detail = "Orvel Tavren Desktop native setup started.";

constexpr std::string_view main_window_event = "main_window";
constexpr std::string_view main_window_failed_code = "main_window_install_failed";

constexpr std::string_view app_menu_event = "app_menu";
constexpr std::string_view app_menu_failed_code = "app_menu_install_failed";
constexpr std::string_view tray_event = "system_tray";
constexpr std::string_view tray_failed_code = "tray_install_failed";
constexpr std::string_view unavailable_outcome = "unavailable";
constexpr std::string_view failed_outcome = "failed";

constexpr std::string_view capture_event = "native_frontend_capture";
constexpr std::string_view url_unavailable_code = "native_frontend_url_unavailable";
constexpr std::string_view url_unavailable_detail =
    "The initial WebView URL was unavailable; waiting for a native page-load event.";
constexpr std::string_view url_rejected_code = "native_frontend_url_rejected";
constexpr std::string_view url_rejected_detail =
    "The initial WebView URL was not a native frontend URL, so it will not be restored.";

constexpr std::string_view warmup_thread_failed_prefix = "The native Core warmup thread could not start: ";

// Adds the setup phase to the window, menu and tray failures; the events of
// capture_initial_frontend_url are recorded directly and carry no phase.
void record_setup_failure(ApplicationHandle& app, std::string_view event, std::string_view outcome,
                          std::string_view code, std::string_view detail) {
  record_diagnostic_event(app,
                          {.event = event, .outcome = outcome, .code = code, .phase = setup_phase, .detail = detail});
}

// Step 2: the first argument, the program path included, that carries a claim token.
void keep_first_claim_token(const std::vector<std::string>& arguments, const StartupServices& services) {
  // Stops at the first token found: given the program path, link A and link B, only A's token is
  // stored. Without a token nothing is stored.
  for (const auto& argument : arguments) {
    if (auto token = services.install_claim->read_claim_deep_link(argument)) {
      services.install_claim->store_pending_claim_token(std::move(*token));
      return;
    }
  }
}

void register_native_frontend_record(ApplicationHandle& app) {
  // Runs before the window is made and again from capture_initial_frontend_url. The second call
  // must leave an existing record alone, since a page load may have filled it by then.
  if (!app.controllers().get<NativeFrontendUrl>()) app.controllers().manage(std::make_shared<NativeFrontendUrl>());
}

// Step 4.
std::expected<void, std::string> create_main_window(ApplicationHandle& app, DesktopSetupPlatform& platform) {
  const WindowDefinition& definition = app.configuration().main_window;
  // Starts out as the error, so a definition with another label takes the same reporting path
  // below as a window the platform could not make.
  std::expected<void, std::string> created = std::unexpected(std::string(main_window_missing_text));
  if (definition.label == main_window_label) {
    MainWindowHandlers handlers;
    // The handlers outlive this call, so they capture the application and nothing local.
    handlers.navigation = [&app](std::string_view url) { return check_navigation_request(app, url); };
    handlers.new_window = [&app](std::string_view url) { handle_new_window_request(app, url); };
    handlers.page_load = [&app](std::string_view url) { handle_page_load(app, url); };
    created = platform.create_main_window(definition, std::move(handlers));
  }
  if (!created) record_setup_failure(app, main_window_event, failed_outcome, main_window_failed_code, created.error());
  return created;
}

// How the tray, the app menu and the notifications' inbox action move their work off the main
// thread: also without a tray, for the app menu and the inbox action.
void register_tray_workers(ApplicationHandle& app, const std::shared_ptr<const StartupServices>& services) {
  auto workers = std::make_shared<TrayWorkers>();
  // Holds its own copy of the starter, so it does not depend on the services object staying alive.
  workers->start_thread = [starter = services->start_thread](TrayWork work) {
    start_required_thread(starter, {}, std::move(work));
  };
  workers->post_blocking = [](TrayWork work) {
    // asio::post queues the work and returns without running it, so the calling thread is not held
    // up.
    asio::post(CommandRuntime::shared().blocking_executor(), std::move(work));
  };
  workers->update_check = services->tray_update_check;
  app.controllers().manage(std::move(workers));
}

// Step 6.
void install_tray(ApplicationHandle& app, DesktopSetupPlatform& platform,
                  const std::shared_ptr<const StartupServices>& services) {
  // Comes before the tray is made because both early returns below would skip it, and the app menu
  // and the inbox action need the workers either way.
  register_tray_workers(app, services);
  auto tray = platform.install_tray();
  if (!tray) {
    record_setup_failure(app, tray_event, unavailable_outcome, tray_failed_code, tray.error());
    return;
  }
  // The result has two layers: an error was handled above, and a null pointer inside a success
  // means there is no tray to watch, so no event is recorded.
  if (!*tray) return;
  // The thread's copy of the tray pointer keeps the tray target alive while the watcher runs.
  start_required_thread(services->start_thread, {},
                        [&app, tray = *tray, services] { run_tray_status_watcher(app, tray, services); });
#ifdef TAVREN_TEST_HOOKS
  if (test_hook_enabled(tray_update_hook)) {
    start_required_thread(services->start_thread, {}, [&app, services] { services->tray_update_driver->drive_e2e_tray_update(app); });
  }
#endif
}

// Step 7.
void capture_initial_frontend_url(ApplicationHandle& app) {
  register_native_frontend_record(app);
  // The window's present address is tried first. If it is missing or refused, a record made
  // earlier by a page load is good enough, and only when there is none either does one of the two
  // events below get written.
  std::optional<std::string> current;
  if (auto window = get_main_window(app)) current = read_window_url(app, *window);
  std::optional<Url> parsed = current ? parse_url(*current) : std::nullopt;
  if (parsed && capture_native_frontend_url(app, *parsed)) return;
  if (read_native_frontend_url(app)) return;  // the page-load handler was first
  if (!current) {
    record_diagnostic_event(app, {.event = capture_event,
                                  .outcome = failed_outcome,
                                  .code = url_unavailable_code,
                                  .detail = url_unavailable_detail});
  } else {
    // An address that could not be parsed also ends here: current holds a text while parsed is
    // empty.
    record_diagnostic_event(app, {.event = capture_event,
                                  .outcome = failed_outcome,
                                  .code = url_rejected_code,
                                  .detail = url_rejected_detail});
  }
}

// Step 10.
void start_warmup(ApplicationHandle& app, const std::shared_ptr<CoreWarmup>& warmup,
                  const std::shared_ptr<const StartupServices>& services) {
  // Only a call that gets true goes on to start the thread. The mark is set before the start, so
  // the thread never runs with an unmarked record.
  if (!warmup->mark_warmup_running()) return;
  auto started = services->start_thread(
      warmup_thread_name, [&app, warmup, services] { run_startup_warmup(app, warmup, *services); });
  // The record is already marked as running and no thread will finish it, so the failure is
  // published from here as the outcome. The process goes on, and the workers started next get this
  // same record.
  if (!started) {
    warmup->publish_warmup_outcome(WarmupFailed{std::string(warmup_thread_failed_prefix) + started.error().message(),
                                                std::string(warmup_thread_failed_code), warmup_timeout_ms, 0,
                                                std::nullopt});
  }
}

// Step 11.
void start_startup_workers(ApplicationHandle& app, const std::shared_ptr<CoreWarmup>& warmup,
                           const std::shared_ptr<const StartupServices>& services) {
  // Fetched once on the calling thread, then shared by the follow-up and the update schedulers.
  auto updates = get_core_update_controller_state(app);
  // Links the follow-up with the health observer. Each closure holds a share, so it lives until
  // both are done with it, whichever ends first.
  auto recorded = std::make_shared<WarmupOutcomeRecorded>(1);
  start_required_thread(services->start_thread, {}, [&app, warmup, updates, services, recorded] {
    run_startup_followup(app, warmup, updates, services, recorded);
  });
  start_required_thread(services->start_thread, {},
                        [&app, warmup, recorded] { observe_post_start_health(app, warmup, recorded); });
  start_required_thread(services->start_thread, {},
                        [&app, warmup, updates, services] { start_update_schedulers(app, warmup, updates, services); });
}

}  // namespace

std::expected<void, std::string> setup_desktop_app(ApplicationHandle& app, DesktopSetupPlatform& platform,
                                                   std::shared_ptr<const StartupServices> services) {
  // Recorded before anything can fail, so a launch whose window fails still leaves this event.
  record_diagnostic_event(app, {.event = launch_event, .outcome = launch_outcome, .phase = setup_phase,
                                .detail = launch_detail});
  keep_first_claim_token(platform.command_line(), *services);
  // Page-load events can arrive as soon as the window exists, so their record has to be there
  // first.
  register_native_frontend_record(app);

  // The only early return: without a window no menu or tray is installed and no thread is started.
  if (auto window = create_main_window(app, platform); !window) return window;

  if (auto menu = platform.install_app_menu(); !menu) {
    record_setup_failure(app, app_menu_event, unavailable_outcome, app_menu_failed_code, menu.error());
  }
  install_tray(app, platform, services);
  capture_initial_frontend_url(app);

  // Both run before the warmup and the workers start, so those find the runtime selected and the
  // preferences settled. The tray's watcher, where there is one, is already running and cannot
  // count on either.
  services->runtime->select_startup_runtime(app);
  services->runtime->settle_startup_preferences(app);

  // Managed before setup runs; a record of its own keeps the threads' reports sound without it.
  auto warmup = get_core_warmup_state(app);
  if (!warmup) warmup = std::make_shared<CoreWarmup>();
  // Goes before the workers, so that mark_warmup_running has been called by the time they look at
  // the record.
  start_warmup(app, warmup, services);
  start_startup_workers(app, warmup, services);
  return {};
}

bool hide_main_window_on_close(ApplicationHandle& app, std::string_view window_label) {
  // Tested first, so the preferences are read for the main window alone; a window with another
  // label is never hidden.
  if (window_label != main_window_label) return false;
  return load_preferences_or_default(app).hide_on_close;
}

}  // namespace tavren
