/*
 * Connects the page's self-update calls to the desktop updater through the table at the end, which
 * names a handler for each command. Apply and dismiss run synchronously and answer before their
 * handler returns, while check moves its task to a blocking worker and answers from the completion
 * callback. Apply finds the update controller through the application; dismiss has the argument
 * reader supply it.
 */
#include "commands/self_update_commands.h"

#include "app/desktop_update_check.h"
#include "app/desktop_update_install.h"
#include "commands/command_result.h"
#include "commands/command_runtime.h"
#include "core/application_handle.h"

namespace tavren {

std::expected<void, std::string> desktop_apply_self_update(ApplicationHandle& app) {
  const auto controller = get_desktop_update_controller_state(app);
  // Without a registered controller there is nothing to install from, so the caller gets the same
  // kind of text error as a refused start.
  if (!controller) return std::unexpected(std::string(desktop_install_not_ready_text));
  return start_desktop_install(app, *controller);
}

DesktopUpdateStatus desktop_dismiss_self_update(ApplicationHandle& app, DesktopUpdateController& controller) {
  // Only the flag changes: an install that began meanwhile keeps its "installing".
  return publish_desktop_update_change(controller, app, [](DesktopUpdateStatus& status) { status.dismissed = true; });
}

namespace {

void run_apply_self_update(CommandCall& call) {
  ArgumentReader read(call);
  if (!read.ok()) return;
  if (auto started = desktop_apply_self_update(call.app); !started) {
    call.responder.reject(started.error());
    return;
  }
  // Null tells the page that the install was started, not that it has finished.
  call.responder.resolve(nullptr);
}

void run_dismiss_self_update(CommandCall& call) {
  ArgumentReader read(call);
  const auto controller = read.controller(controller_key);
  if (!read.ok()) return;
  respond_desktop_update_status(call.responder, desktop_dismiss_self_update(call.app, *controller));
}

void run_check_self_update(CommandCall& call) {
  ArgumentReader read(call);
  if (!read.ok()) return;
  ApplicationHandle& app = call.app;
  run_blocking(
      call.runtime, [&app] { return desktop_check_self_update_task(app); },
      [responder = std::move(call.responder)](std::optional<std::expected<std::string, std::string>> outcome) mutable {
        // Two layers can fail: an empty optional means the task ended without a result, an inner
        // error carries its own text. The remaining string is already serialized, so it is passed
        // on without a second encoding.
        if (!outcome) {
          responder.reject(desktop_check_unfinished_text);
        } else if (!*outcome) {
          responder.reject(outcome->error());
        } else {
          responder.resolve_serialized(std::move(**outcome));
        }
      });
}

constexpr CommandDefinition commands[] = {
    {"desktop_apply_self_update", CommandMode::sync, ReplyKind::value, &run_apply_self_update},
    {"desktop_dismiss_self_update", CommandMode::sync, ReplyKind::value, &run_dismiss_self_update},
    {"desktop_check_self_update", CommandMode::async, ReplyKind::value, &run_check_self_update},
};

}  // namespace

std::span<const CommandDefinition> self_update_commands() { return commands; }

}  // namespace tavren
