/*
 * Answers the page's three notification requests: send a test, report the permission, open the
 * system's settings. Each command body checks its arguments and moves the responder into a task
 * function, which gives the slow part to run_blocking and answers from the completion. That
 * completion receives an optional, and an empty one means the work gave no result, which is a
 * failure of its own kind. The test and settings tasks accept replacements for the parts that
 * touch the system.
 */
#include "commands/notification_commands.h"

#include <array>
#include <utility>

#include "app/tray_navigation.h"
#include "commands/command_result.h"
#include "commands/command_runtime.h"
#include "commands/responder.h"
#include "core/application_handle.h"
#include "core/preferences.h"
#include "platform/environment.h"

namespace tavren {
namespace {

// Holds one or more desktop names separated by colons.
constexpr std::string_view current_desktop_variable = "XDG_CURRENT_DESKTOP";

struct PermissionReply {
  NotificationPermission permission;
  bool ok;
  std::string_view message;
};

// The unavailable entry must stay last: notification_permission_reply uses the message at the back
// for a value that the table lacks.
constexpr std::array<PermissionReply, 5> permission_replies = {{
    {NotificationPermission::granted, true, "The operating system allows Orvel Tavren notifications."},
    {NotificationPermission::denied, false,
     "Notifications are blocked by the operating system. Open system notification settings to change this."},
    {NotificationPermission::not_requested, false,
     "Notification permission was not granted. You can request it again."},
    {NotificationPermission::unknown, false,
     "Desktop cannot read notification permission on this system. Check your system notification settings and "
     "send a test."},
    {NotificationPermission::unavailable, false,
     "Notification permission is unavailable in this environment. Open the inbox from the tray."},
}};

// The desktops whose notification settings are known, by their XDG_CURRENT_DESKTOP word.
struct SettingsOpener {
  // Compared with one whole word and in exact case, so "kde" finds nothing.
  std::string_view desktop;
  std::string_view program;
  std::string_view argument;
};
constexpr std::array<SettingsOpener, 3> settings_openers = {{
    {"GNOME", "gnome-control-center", "notifications"},
    {"Unity", "gnome-control-center", "notifications"},
    {"KDE", "systemsettings", "kcm_notifications"},
}};

// The callback given to the notification holds the application by reference, so the application
// must outlive it. It goes through run_on_main_thread before it opens the inbox.
std::expected<void, std::string> send_test_notification(ApplicationHandle& app) {
  return send_desktop_notification(app, test_notification_title, test_notification_body, [&app] {
    app.run_on_main_thread([&app] { open_inbox_on_main_thread(app); });
  });
}

void run_test_notification(CommandCall& call) {
  ArgumentReader read(call);
  if (!read.ok()) return;
  // The responder leaves the call here, so nothing after this may answer through call.responder.
  // After a failed argument check it is still in the call.
  desktop_test_notification_task(call.app, std::move(call.responder), call.runtime);
}

void run_request_notification_permission(CommandCall& call) {
  ArgumentReader read(call);
  if (!read.ok()) return;
  desktop_request_notification_permission_task(call.app, std::move(call.responder), call.runtime);
}

void run_open_notification_settings(CommandCall& call) {
  ArgumentReader read(call);
  if (!read.ok()) return;
  desktop_open_notification_settings_task(std::move(call.responder), call.runtime);
}

using enum CommandMode;
using enum ReplyKind;

// All are asynchronous: the dispatcher posts the bodies to the runtime's async executor instead of
// running them in its own call.
constexpr CommandDefinition commands[] = {
    {"desktop_test_notification", async, command_result, &run_test_notification},
    {"desktop_request_notification_permission", async, command_result, &run_request_notification_permission},
    {"desktop_open_notification_settings", async, command_result, &run_open_notification_settings},
};

}  // namespace

// Only granted gives true. The message refers to a literal, so it may be kept beyond the call.
std::pair<bool, std::string_view> notification_permission_reply(NotificationPermission permission) {
  for (const auto& reply : permission_replies) {
    if (reply.permission == permission) return {reply.ok, reply.message};
  }
  return {false, permission_replies.back().message};
}

// Tries the words from left to right, so their order decides, not the table's. "ubuntu:GNOME"
// fails on "ubuntu", drops seven characters and then finds gnome-control-center with
// "notifications". An empty text gives none.
std::optional<platform::OpenerCommand> notification_settings_command(std::string_view current_desktop) {
  while (!current_desktop.empty()) {
    const auto end = current_desktop.find(':');
    // Without a colon, end is npos and substr takes all that is left.
    const auto word = current_desktop.substr(0, end);
    for (const auto& opener : settings_openers) {
      if (word == opener.desktop) {
        return platform::OpenerCommand{std::string(opener.program), {std::string(opener.argument)}};
      }
    }
    // Must come before the removal: npos + 1 wraps to 0, which would remove nothing and repeat the
    // last word forever.
    if (end == std::string_view::npos) break;
    current_desktop.remove_prefix(end + 1);
  }
  return std::nullopt;
}

void desktop_test_notification_task(ApplicationHandle& app, Responder responder, const CommandRuntime& runtime,
                                    TestNotificationSend send) {
  // The preference is read before any work is queued. When notifications are off, the test is
  // answered as failed and send is not called, not even a replacement.
  if (!load_preferences_or_default(app).notifications) {
    respond_command_result(responder, make_failed_command_result(notifications_off_text));
    return;
  }
  // An empty send stands for the real one.
  if (!send) send = send_test_notification;
  // The work holds the application by reference, so it must still exist when the work runs. The
  // responder moves into the completion, which answers exactly once on each of its three paths.
  run_blocking(
      runtime, [&app, send = std::move(send)] { return send(app); },
      [responder = std::move(responder)](std::optional<std::expected<void, std::string>> sent) mutable {
        // The order matters: the outer optional has to be known to hold a value before the inner
        // result is looked at. The inner error text is passed on unchanged.
        if (!sent) {
          respond_command_result(responder, make_failed_command_result(test_notification_task_failed_text));
        } else if (!*sent) {
          respond_command_result(responder, make_failed_command_result(sent->error()));
        } else {
          respond_command_result(responder, make_command_result(true, test_notification_requested_text));
        }
      });
}

void desktop_request_notification_permission_task(ApplicationHandle& app, Responder responder,
                                                  const CommandRuntime& runtime) {
  run_blocking(
      runtime, [&app] { return read_notification_permission(app); },
      [responder = std::move(responder)](std::optional<NotificationPermission> permission) mutable {
        // Not the same as NotificationPermission::unavailable, which is a result that was read and
        // has its own message in the table.
        if (!permission) {
          respond_command_result(responder, make_failed_command_result(permission_task_failed_text));
          return;
        }
        const auto [ok, message] = notification_permission_reply(*permission);
        respond_command_result(responder, make_command_result(ok, message));
      });
}

// A null opener and an absent desktop are replaced by the system's own. An empty desktop text
// counts as given and leads to the failure answer, as it matches no opener.
void desktop_open_notification_settings_task(Responder responder, const CommandRuntime& runtime,
                                             std::shared_ptr<platform::Opener> opener,
                                             std::optional<std::string> current_desktop) {
  if (!opener) opener = platform::system_opener();
  // Read before the work is queued, so the worker gets a finished copy. An unset variable becomes
  // the empty text.
  if (!current_desktop) current_desktop = platform::environment_variable(current_desktop_variable).value_or("");
  run_blocking(
      runtime,
      [opener = std::move(opener), desktop = std::move(*current_desktop)] {
        const auto command = notification_settings_command(desktop);
        // An unknown desktop is a failure without anything being started.
        if (!command) return false;
        // Only a start that failed counts: what the settings program does then is its own.
        const auto started = opener->run(*command);
        // Any other failure still counts as opened, because the program had started by then.
        return started || started.error() != platform::OpenerFailure::could_not_start;
      },
      [responder = std::move(responder)](std::optional<bool> started) mutable {
        // Joins three cases in one failure text: no result from the work, no known settings
        // program, and a program that could not start.
        const bool ok = started.value_or(false);
        respond_command_result(responder, make_command_result(ok, ok ? notification_settings_opened_text
                                                                     : notification_settings_failed_text));
      });
}

std::span<const CommandDefinition> notification_commands() { return commands; }

}  // namespace tavren
