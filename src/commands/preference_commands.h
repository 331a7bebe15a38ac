#pragma once

// `desktop_update_preferences`: validates the update channel, switches launch at login, stores the
// four preferences and, when the channel changed, starts the Desktop's update picture afresh on
// the new channel and forgets the Core's last known latest version.

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "commands/command_definition.h"
#include "core/notifications.h"
#include "core/preferences.h"

namespace tavren {

class ApplicationHandle;
class CommandRuntime;
class Responder;

inline constexpr std::string_view unsupported_channel_text = "Unsupported update channel.";
inline constexpr std::string_view launch_at_login_failed_prefix = "Could not update launch-at-login: ";
inline constexpr std::string_view preferences_save_failed_prefix = "Could not save Desktop preferences: ";
inline constexpr std::string_view preferences_saved_text = "Desktop preferences saved locally.";
inline constexpr std::string_view preferences_saved_granted_text =
    "Preferences saved. The operating system allows notifications.";
inline constexpr std::string_view preferences_saved_denied_text =
    "Preferences saved. Notifications remain blocked in system settings.";
inline constexpr std::string_view preferences_saved_check_text =
    "Preferences saved. Check notification permission below and send a test.";
inline constexpr std::string_view launch_at_login_unavailable_text = "Launch at login is not available here.";
inline constexpr std::string_view channel_recheck_failed_prefix =
    "Desktop preferences were saved, but the update check on the new channel could not start: ";

// The Desktop self-update's part of a channel change: its update state, status and ready flag
// reset, and one re-check on the new channel started in the background. The text when that
// re-check could not be started.
using DesktopChannelReset = std::function<std::expected<void, std::string>(ApplicationHandle&)>;

// This build's reset: the Desktop self-update's channel reset; a re-check thread that cannot
// start gives its text.
std::expected<void, std::string> reset_desktop_update_after_channel_change(ApplicationHandle& app);

struct PreferenceServices {
  DesktopChannelReset reset_desktop_update = reset_desktop_update_after_channel_change;
};

// The asynchronous body with the new preferences. The application outlives the task.
void desktop_update_preferences_task(ApplicationHandle& app, Responder responder, const CommandRuntime& runtime,
                                     DesktopPreferences preferences, PreferenceServices services = {});

// desktop_update_preferences.
std::span<const CommandDefinition> preference_commands();

}  // namespace tavren
