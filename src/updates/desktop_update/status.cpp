/*
 * Holds the rules for showing, sharing and publishing the Desktop's update status, and for picking
 * the update channel. A publish stores the new status in the controller first, then emits it as
 * JSON and has the tray item refreshed, so a listener that reads back does not find the state from
 * before. The channel comes from an exact setting text or, failing that, from the shape of the
 * application's version.
 */
#include "updates/desktop_update/status.h"

#include "base/unicode_text.h"
#include "core/application_handle.h"
#include "updates/update_files.h"

namespace tavren {
namespace {

constexpr std::string_view phase_key = "phase";
constexpr std::string_view current_version_key = "currentVersion";
constexpr std::string_view latest_version_key = "latestVersion";
constexpr std::string_view checked_at_key = "checkedAt";
constexpr std::string_view message_key = "message";
constexpr std::string_view dismissed_key = "dismissed";
constexpr std::string_view percent_key = "percent";

constexpr std::string_view beta_channel_name = "beta";
constexpr std::string_view stable_channel_name = "stable";

}  // namespace

DesktopUpdateStatus make_default_desktop_update_status(std::string_view application_version) {
  DesktopUpdateStatus status;
  status.current_version = std::string(application_version);
  return status;
}

nlohmann::ordered_json desktop_update_status_to_json(const DesktopUpdateStatus& status) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object[std::string(phase_key)] = wire_value(status.phase);
  object[std::string(current_version_key)] = status.current_version;
  object[std::string(latest_version_key)] = text_or_null(status.latest_version);
  object[std::string(checked_at_key)] = text_or_null(status.checked_at);
  object[std::string(message_key)] = status.message;
  object[std::string(dismissed_key)] = status.dismissed;
  // Tests presence, not value: 0 percent is written as 0, and null means that no progress is
  // known.
  if (status.percent) {
    object[std::string(percent_key)] = *status.percent;
  } else {
    object[std::string(percent_key)] = nullptr;
  }
  return object;
}

std::string serialize_desktop_update_status(const DesktopUpdateStatus& status) {
  // An indent of -1 gives one line of text. Invalid UTF-8, for instance in a message, is replaced
  // instead of throwing.
  return desktop_update_status_to_json(status).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

DesktopUpdateController::DesktopUpdateController(DesktopUpdateStatus initial) : status_(std::move(initial)) {}

std::shared_ptr<DesktopUpdateController> get_desktop_update_controller_state(ApplicationHandle& app) {
  return app.controllers().get<DesktopUpdateController>();
}

DesktopUpdateStatus read_desktop_update_status(const DesktopUpdateController& controller) {
  return controller.read_status();
}

void publish_desktop_update_status(DesktopUpdateController& controller, ApplicationHandle& app,
                                   DesktopUpdateStatus status) {
  // Must come before the store below, which moves the status away.
  const nlohmann::json payload = desktop_update_status_to_json(status);
  controller.store_status(std::move(status));
  app.emit(desktop_self_update_event, payload);
  app.refresh_tray_update_item();
}

DesktopUpdateStatus publish_desktop_update_change(DesktopUpdateController& controller, ApplicationHandle& app,
                                                  const std::function<void(DesktopUpdateStatus&)>& change) {
  // The returned copy is made under the lock, so the event and the caller get the result of this
  // very change, even when another publish follows at once.
  auto status = controller.change_status(change);
  app.emit(desktop_self_update_event, desktop_update_status_to_json(status));
  app.refresh_tray_update_item();
  return status;
}

std::string_view desktop_update_channel_name(DesktopUpdateChannel channel) {
  return channel == DesktopUpdateChannel::beta ? beta_channel_name : stable_channel_name;
}

// Trimming comes first, because a leading space would hide the "v". Both " v1.2.3 " and "vv1.2.3"
// read as 1.2.3, while "v 1.2.3" keeps an inner space and does not read.
std::optional<SemanticVersion> parse_desktop_version(std::string_view text) {
  std::string_view version = trim_unicode_white_space(text);
  while (version.starts_with('v')) version.remove_prefix(1);
  return parse_semantic_version(version);
}

DesktopUpdateChannel choose_default_desktop_channel(std::string_view application_version) {
  const auto version = parse_desktop_version(application_version);
  // "1.4.0" gives stable and "1.4.0-rc.1" gives beta.
  if (version && version->pre_release.empty()) return DesktopUpdateChannel::stable;
  return DesktopUpdateChannel::beta;
}

DesktopUpdateChannel parse_desktop_update_channel(std::string_view text, std::string_view application_version) {
  if (text == beta_channel_name) return DesktopUpdateChannel::beta;
  if (text == stable_channel_name) return DesktopUpdateChannel::stable;
  return choose_default_desktop_channel(application_version);
}

}  // namespace tavren
