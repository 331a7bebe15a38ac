#pragma once

// The notification block of the settings screen: a test notification, the system's permission in
// words, and the desktop's notification settings.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/command_definition.h"
#include "core/notifications.h"
#include "platform/opener.h"

namespace tavren {

class ApplicationHandle;
class CommandRuntime;
class Responder;

inline constexpr std::string_view test_notification_title = "Orvel Tavren notification test";
inline constexpr std::string_view test_notification_body =
    "Open Orvel Tavren to review local approvals. The tray inbox is always available.";
inline constexpr std::string_view notifications_off_text = "Turn on notifications before sending a test.";
inline constexpr std::string_view test_notification_requested_text =
    "A test notification was requested. If it does not appear, check your system notification settings. You can "
    "always open the inbox from the tray.";
inline constexpr std::string_view test_notification_task_failed_text = "Desktop could not request a test notification.";
inline constexpr std::string_view permission_task_failed_text = "Desktop could not read notification permission.";
inline constexpr std::string_view notification_settings_opened_text =
    "In system settings, choose Notifications and select Orvel Tavren. Return here to refresh permission.";
inline constexpr std::string_view notification_settings_failed_text =
    "Open your computer's notification settings and select Orvel Tavren.";

// The reply of the permission request for one permission word: ok only for "granted".
std::pair<bool, std::string_view> notification_permission_reply(NotificationPermission permission);

// The program that opens the desktop's notification settings, by the running desktop
// (XDG_CURRENT_DESKTOP, a colon-separated list): GNOME's control centre on its notifications
// panel, or KDE's system settings on its notifications module; none for any other desktop.
std::optional<platform::OpenerCommand> notification_settings_command(std::string_view current_desktop);

// The asynchronous bodies. The sender, opener and desktop name are this system's when empty.
using TestNotificationSend = std::function<std::expected<void, std::string>(ApplicationHandle&)>;
void desktop_test_notification_task(ApplicationHandle& app, Responder responder, const CommandRuntime& runtime,
                                    TestNotificationSend send = {});
void desktop_request_notification_permission_task(ApplicationHandle& app, Responder responder,
                                                  const CommandRuntime& runtime);
void desktop_open_notification_settings_task(Responder responder, const CommandRuntime& runtime,
                                             std::shared_ptr<platform::Opener> opener = {},
                                             std::optional<std::string> current_desktop = std::nullopt);

// desktop_test_notification, desktop_request_notification_permission,
// desktop_open_notification_settings.
std::span<const CommandDefinition> notification_commands();

}  // namespace tavren
