/*
 * Writes the Core's state to the tray's menu items and tooltip. A bootstrap, or the lack of a
 * usable Core, first updates the cached version and the update item, then becomes a model whose
 * texts are shown before the model is stored; storing it yields the notification that is due, if
 * there is one. The update item has its own path, fed by the Core override, the Desktop update
 * progress and the Core update status. State lives in controllers looked up through the
 * application handle, and a missing tray turns the item changes into no-ops.
 */
#include "app/tray_status.h"

#include <utility>

#include "app/tray_controller.h"
#include "app/tray_navigation.h"
#include "core/application_handle.h"
#include "core/core_executable.h"
#include "core/core_version.h"
#include "core/desktop_snapshot.h"
#include "core/notifications.h"
#include "core/preferences.h"
#include "platform/environment.h"
#include "updates/core_update/core_update_controller.h"
#include "updates/core_update/release.h"
#include "updates/core_update/support.h"
#include "updates/desktop_update/status.h"

namespace tavren {
namespace {

constexpr std::string_view managed_externally_label = "Updates are managed externally";
constexpr std::string_view installing_label_prefix = "Updating Orvel Tavren… ";
constexpr std::string_view installing_phase = "installing";
constexpr std::string_view idle_phase = "idle";

CoreUpdateStatus core_update_status_or_default(ApplicationHandle& app) {
  if (auto updates = get_core_update_controller_state(app)) return read_core_update_status(*updates);
  return make_default_core_update_status();
}

void set_update_item(ApplicationHandle& app, TrayMenuItemHandle& item, std::string_view label, bool enabled) {
  set_menu_item_text(app, item, label);
  set_menu_item_enabled(app, item, enabled);
}

}  // namespace

void refresh_tray_from_snapshot(ApplicationHandle& app, const CoreBootstrap& bootstrap) {
  cache_tray_core_version(app, bootstrap.core_version);
  apply_tray_model(app, build_tray_model(bootstrap));
}

void show_tray_core_unknown(ApplicationHandle& app, bool update_required) {
  // The resolver consults the cached version before it would run the Core, so a version learned
  // from an earlier bootstrap stays on display when the Core becomes unknown.
  cache_tray_core_version(app, resolve_displayed_core_version(app));
  apply_tray_model(app, make_core_unknown_tray_model(update_required));
}

void apply_tray_model(ApplicationHandle& app, TrayModel model) {
  const auto tray = get_tray_controller_state(app);
  if (!tray) return;
  const TrayItems& items = tray->items();
  set_menu_item_text(app, *items.status, model.status_text);
  set_menu_item_text(app, *items.summary, model.summary_text);
  set_menu_item_text(app, *items.route_inbox, route_inbox_label(model));
  // The item stays enabled even for an unusable model: its label then says that the count is
  // unavailable, but the click still starts a navigation with its own bootstrap attempt.
  set_menu_item_enabled(app, *items.route_inbox, true);
  set_tray_tooltip(app, *tray->icon(), model.title);
  // The model is moved away here, so the texts above have to be read from it first.
  if (auto due = tray->store_model(std::move(model))) send_notification_if_enabled(app, std::move(*due));
}

void cache_tray_core_version(ApplicationHandle& app, std::optional<std::string> version) {
  if (auto tray = get_tray_controller_state(app)) tray->set_cached_core_version(std::move(version));
  refresh_tray_update_item(app);
}

std::optional<std::string> resolve_displayed_core_version(ApplicationHandle& app) {
  if (auto managed = read_managed_core_version(app)) return managed;
  if (auto tray = get_tray_controller_state(app)) {
    if (auto cached = tray->cached_core_version()) return cached;
  }
  // Reached only when neither a managed nor a cached version exists, because probing may start a
  // process. A Core that resolves but gives no version falls through to the sources below.
  if (auto selection = resolve_core_executable()) {
    if (auto printed = probe_core_version(selection->path)) return std::move(*printed);
  }
  if (auto current = core_update_status_or_default(app).current_version) return current;
  if (auto reviewed = get_reviewed_core_version()) return std::move(reviewed->text);
  return std::nullopt;
}

void refresh_tray_update_item(ApplicationHandle& app) {
  const auto tray = get_tray_controller_state(app);
  if (!tray || tray->is_tray_update_running()) return;
  TrayMenuItemHandle& item = *tray->items().core_update;
  // Only an override that resolves as the Core in use manages the updates; with the variable
  // unset nothing is resolved (the bundled Core's checks are not cheap).
  if (platform::environment_variable(core_override_variable)) {
    const auto selection = resolve_core_executable();
    if (selection && selection->source == CoreRuntimeSource::override) {
      set_update_item(app, item, managed_externally_label, false);
      return;
    }
  }
  const auto progress = read_desktop_update_progress(app);
  // Without a percent the installing phase falls through to the general label choice. At 42
  // percent the item reads "Updating Orvel Tavren… 42%"; to_string promotes the 8-bit value to
  // int, so it prints digits and not a character.
  if (progress && progress->phase == installing_phase && progress->percent) {
    set_update_item(app, item, std::string(installing_label_prefix) + std::to_string(*progress->percent) + "%", false);
    return;
  }
  // A Desktop update that is not managed counts as idle. The phase is passed as a view into
  // `progress`, which has to stay alive for the call.
  const TrayUpdateLabel label =
      choose_tray_update_label(is_core_update_available(app), progress ? std::string_view(progress->phase) : idle_phase);
  set_update_item(app, item, label.label, label.enabled);
}

std::optional<DesktopUpdateProgress> read_desktop_update_progress(ApplicationHandle& app) {
  const auto desktop = get_desktop_update_controller_state(app);
  if (!desktop) return std::nullopt;
  const DesktopUpdateStatus status = read_desktop_update_status(*desktop);
  return DesktopUpdateProgress{std::string(wire_value(status.phase)), status.percent};
}

bool is_core_update_available(ApplicationHandle& app) {
  const CoreUpdateStatus status = core_update_status_or_default(app);
  // The managed version wins over the status's own. With 1.5.0 managed, a status that still says
  // current 1.4.0 and latest 1.5.0 offers nothing. A missing version on either side also gives
  // false.
  std::optional<std::string> current = read_managed_core_version(app);
  if (!current) current = status.current_version;
  return is_newer_version(current, status.latest_version);
}

void send_notification_if_enabled(ApplicationHandle& app, NotificationRequest request) {
  // The preference is checked before the work is posted, so switching notifications off later does
  // not hold back one already queued.
  if (!load_preferences_or_default(app).notifications) return;
  const auto workers = get_tray_workers_state(app);
  if (!workers || !workers->post_blocking) return;
  workers->post_blocking([&app, request = std::move(request)] {
    NotificationCallback on_inbox;
    if (request.inbox_action) {
      // The callback captures only the application, not the request, since the user may click
      // after this task has ended. It goes through the main thread because opening a route shows
      // the window and takes a sequence number there.
      on_inbox = [&app] { app.run_on_main_thread([&app] { open_inbox_on_main_thread(app); }); };
    }
    (void)send_desktop_notification(app, request.title, request.body, std::move(on_inbox));
  });
}

}  // namespace tavren
