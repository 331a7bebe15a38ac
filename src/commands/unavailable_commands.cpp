#include "commands/unavailable_commands.h"

#include <array>

#include "app/startup_warmup.h"
#include "commands/command_result.h"
#include "commands/snapshot_cache.h"
#include "updates/core_update/core_update_controller.h"
#include "updates/desktop_update/status.h"
#include "updates/update_session.h"

namespace tavren {
namespace {

constexpr std::string_view unavailable_suffix = " is not available in this build yet.";

using ArgumentReading = void (*)(ArgumentReader& read);

void no_arguments(ArgumentReader&) {}

template <ArgumentReading read_arguments, ReplyKind reply>
void answer_unavailable(CommandCall& call) {
  ArgumentReader read(call);
  read_arguments(read);
  if (!read.ok()) return;
  const auto text = command_unavailable_text(call.command);
  if constexpr (reply == ReplyKind::command_result) {
    respond_command_result(call.responder, make_failed_command_result(text));
  } else {
    call.responder.reject(text);
  }
}

template <ReplyKind reply, ArgumentReading read_arguments = no_arguments>
constexpr CommandDefinition unavailable(std::string_view name, CommandMode mode) {
  return {name, mode, reply, &answer_unavailable<read_arguments, reply>};
}


void update_preferences_arguments(ArgumentReader& read) { read.preferences("preferences"); }

using enum CommandMode;
using enum ReplyKind;

constexpr std::array commands = {
    unavailable<value>("desktop_open_release_page", sync),
    unavailable<value>("desktop_open_desktop_release_notes", sync),
    unavailable<value>("desktop_open_core_release_notes", sync),
    unavailable<value>("desktop_open_issue_page", sync),
    unavailable<command_result>("desktop_run_diagnostics", async),
    unavailable<value>("desktop_get_settings_overview", async),
    unavailable<command_result, update_preferences_arguments>("desktop_update_preferences", async),
    unavailable<command_result>("desktop_test_notification", async),
    unavailable<command_result>("desktop_request_notification_permission", async),
    unavailable<command_result>("desktop_open_notification_settings", async),
};

}  // namespace

std::span<const CommandDefinition> unavailable_commands() { return commands; }

std::string command_unavailable_text(std::string_view name) {
  return std::string(name) + std::string(unavailable_suffix);
}

}  // namespace tavren
