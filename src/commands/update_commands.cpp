/*
 * Answers the update screens' two read-only commands. The dispatcher reaches a static runner
 * through the table at the end; the runner checks the arguments, calls the matching public reader
 * and passes its result to the call's responder, so the readers can also be called without a
 * CommandCall.
 */
#include "commands/update_commands.h"

#include "commands/command_result.h"
#include "core/application_configuration.h"
#include "core/application_handle.h"

namespace tavren {

UpdateSessionState desktop_get_update_session(const UpdateSessionController& sessions) {
  return read_update_session(sessions);
}

DesktopUpdateStatus desktop_get_self_update(ApplicationHandle& app) {
  if (const auto controller = get_desktop_update_controller_state(app)) return read_desktop_update_status(*controller);
  return make_default_desktop_update_status(app.configuration().version);
}

namespace {

void run_get_update_session(CommandCall& call) {
  ArgumentReader read(call);
  const auto sessions = read.controller(sessions_key);
  // Leaving early keeps the pointer from being dereferenced below when the controller could not be
  // read.
  if (!read.ok()) return;
  respond_update_session(call.responder, desktop_get_update_session(*sessions));
}

void run_get_self_update(CommandCall& call) {
  ArgumentReader read(call);
  if (!read.ok()) return;
  respond_desktop_update_status(call.responder, desktop_get_self_update(call.app));
}

constexpr CommandDefinition commands[] = {
    {"desktop_get_update_session", CommandMode::sync, ReplyKind::value, &run_get_update_session},
    {"desktop_get_self_update", CommandMode::sync, ReplyKind::value, &run_get_self_update},
};

}  // namespace

std::span<const CommandDefinition> update_commands() { return commands; }

}  // namespace tavren
