#pragma once

// The tray following the Core: a bootstrap (or the absence of a usable Core) applied to the
// tray's items and tooltip, the notifications a refresh is due, the Core version the tray shows,
// and the label of the update item. Any thread; the item and tooltip changes are carried to the
// main thread and awaited, so none of these may be called while the main thread waits for the
// caller.

#include <cstdint>
#include <optional>
#include <string>

#include "app/tray_model.h"
#include "core/model.h"

namespace tavren {

class ApplicationHandle;

// Caches the bootstrap's Core version and applies its model.
void refresh_tray_from_snapshot(ApplicationHandle& app, const CoreBootstrap& bootstrap);
// Caches the displayed Core version and applies the model of an unknown Core.
void show_tray_core_unknown(ApplicationHandle& app, bool update_required);
// Sets the status, summary and route-inbox items and the tooltip, keeps the model as the last one
// and sends the notification it is due. Nothing without a tray.
void apply_tray_model(ApplicationHandle& app, TrayModel model);
// Keeps the version as the tray's Core version, then refreshes the update item.
void cache_tray_core_version(ApplicationHandle& app, std::optional<std::string> version);

// The Core version the tray shows: the managed Core's, the cached one, what the selected Core
// prints for `--version` (may run it, deadline 90 s: never on the main thread), the Core update
// status's current version, or the reviewed bundled Core's; none when none of them gives one.
std::optional<std::string> resolve_displayed_core_version(ApplicationHandle& app);

// Brings the update item in line with the Core and Desktop update states. Nothing without a tray
// or while a tray update owns the item; "Updates are managed externally" (disabled) while the
// Core override variable names the Core in use (a set override that names no usable Core does not
// count).
void refresh_tray_update_item(ApplicationHandle& app);

struct DesktopUpdateProgress {
  std::string phase;
  std::optional<std::uint8_t> percent;
};
// The phase and percent of the Desktop update status; none when it is not managed.
std::optional<DesktopUpdateProgress> read_desktop_update_progress(ApplicationHandle& app);

// Whether the Core update status offers a Core newer than the managed (else current) one.
bool is_core_update_available(ApplicationHandle& app);

// Reads the preferences anew; with notifications on, sends the notification from the blocking
// pool (the "Open inbox" action, when it has it, opens the inbox route on the main thread). The
// caller does not wait; a failed send is dropped.
void send_notification_if_enabled(ApplicationHandle& app, NotificationRequest request);

}  // namespace tavren
