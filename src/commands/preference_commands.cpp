/*
 * Carries a new set of desktop preferences through a fixed chain in which a failing step answers
 * the call and ends it: channel check, launch-at-login switch, save, then the reset that a changed
 * channel needs. The stored preferences are loaded just before the save, because both the channel
 * comparison and the notification question need the old values. Only a call that newly turns
 * notifications on goes on to blocking work, which reads the system permission and so decides the
 * reply text; other calls are answered directly.
 */
#include "commands/preference_commands.h"

#include <optional>
#include <system_error>
#include <utility>

#include "app/desktop_update_check.h"
#include "app/launch_at_login.h"
#include "commands/command_result.h"
#include "commands/command_runtime.h"
#include "commands/responder.h"
#include "updates/core_update/core_update_controller.h"

namespace tavren {
namespace {

constexpr std::string_view stable_channel = "stable";
constexpr std::string_view beta_channel = "beta";
constexpr std::string_view managed_externally_status = "managed_externally";

bool is_supported_channel(std::string_view channel) { return channel == stable_channel || channel == beta_channel; }

// Errors come back as bare text, either the facility's own or the unavailable text; the task puts
// its prefix in front.
std::expected<void, std::string> apply_launch_at_login(ApplicationHandle& app, bool enabled) {
  const auto facility = get_launch_at_login_state(app);
  if (!facility) return std::unexpected(std::string(launch_at_login_unavailable_text));
  return enabled ? facility->enable() : facility->disable();
}

// Step 5.2: the Core's last known latest version is forgotten, unless the Core is updated outside.
void forget_core_latest_version(ApplicationHandle& app) {
  const auto controller = get_core_update_controller_state(app);
  if (!controller) return;
  auto status = read_core_update_status(*controller);
  if (status.status == managed_externally_status) return;
  // Works on a copy: only the latest version is cleared, and the other fields are written back as
  // read.
  status.latest_version.reset();
  set_core_update_status(*controller, std::move(status));
}

// An empty permission equals neither value, so a failed read ends in the check text, as does a
// permission that is neither granted nor denied.
std::string_view saved_text_for(std::optional<NotificationPermission> permission) {
  if (permission == NotificationPermission::granted) return preferences_saved_granted_text;
  if (permission == NotificationPermission::denied) return preferences_saved_denied_text;
  return preferences_saved_check_text;
}

void run_update_preferences(CommandCall& call) {
  ArgumentReader read(call);
  auto preferences = read.preferences("preferences");
  if (!read.ok()) return;
  desktop_update_preferences_task(call.app, std::move(call.responder), call.runtime, std::move(*preferences));
}

constexpr CommandDefinition commands[] = {
    {"desktop_update_preferences", CommandMode::async, ReplyKind::command_result, &run_update_preferences},
};

}  // namespace

std::expected<void, std::string> reset_desktop_update_after_channel_change(ApplicationHandle& app) {
  try {
    reset_desktop_update_for_channel_change(app);
    return {};
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
}

void desktop_update_preferences_task(ApplicationHandle& app, Responder responder, const CommandRuntime& runtime,
                                     DesktopPreferences preferences, PreferenceServices services) {
  if (!is_supported_channel(preferences.update_channel)) {
    respond_command_result(responder, make_failed_command_result(unsupported_channel_text));
    return;
  }
  // Runs before the save, so a refused switch leaves the stored preferences as they were.
  if (auto switched = apply_launch_at_login(app, preferences.launch_at_login); !switched) {
    respond_command_result(responder,
                           make_failed_command_result(std::string(launch_at_login_failed_prefix) + switched.error()));
    return;
  }
  const DesktopPreferences previous = load_preferences_or_default(app);
  if (auto saved = save_preferences(app, preferences); !saved) {
    respond_command_result(responder,
                           make_failed_command_result(std::string(preferences_save_failed_prefix) + saved.error()));
    return;
  }
  if (previous.update_channel != preferences.update_channel) {
    // An empty function counts as a successful reset.
    const auto reset = services.reset_desktop_update ? services.reset_desktop_update(app)
                                                     : std::expected<void, std::string>{};
    // Done before the reset's result is looked at, so the Core's version is dropped even when the
    // Desktop re-check could not start.
    forget_core_latest_version(app);
    if (!reset) {
      respond_command_result(responder,
                             make_failed_command_result(std::string(channel_recheck_failed_prefix) + reset.error()));
      return;
    }
  }
  // Off to on goes on to the permission read; on to on, on to off and off to off are answered
  // here.
  if (!(preferences.notifications && !previous.notifications)) {
    respond_command_result(responder, make_command_result(true, preferences_saved_text));
    return;
  }
  run_blocking(
      runtime, [&app] { return read_notification_permission(app); },
      [responder = std::move(responder)](std::optional<NotificationPermission> permission) mutable {
        respond_command_result(responder, make_command_result(true, saved_text_for(permission)));
      });
}

std::span<const CommandDefinition> preference_commands() { return commands; }

}  // namespace tavren
