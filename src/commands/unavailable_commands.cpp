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

void check_core_update_arguments(ArgumentReader& read) {
  read.controller(cache_key);
  read.controller(updates_key);
}

void sessions_arguments(ArgumentReader& read) { read.controller(sessions_key); }

void submit_update_proof_arguments(ArgumentReader& read) {
  read.controller(sessions_key);
  read.optional_text("password");
  read.optional_text("totpCode");
}

void dismiss_self_update_arguments(ArgumentReader& read) { read.controller(controller_key); }

using enum CommandMode;
using enum ReplyKind;

constexpr std::array commands = {
    unavailable<command_result, check_core_update_arguments>("desktop_check_core_update", async),
    unavailable<value, submit_update_proof_arguments>("desktop_submit_update_proof", sync),
    unavailable<value>("desktop_begin_visible_core_update", sync),
    unavailable<value, sessions_arguments>("desktop_dismiss_update_session", sync),
    unavailable<value, sessions_arguments>("desktop_abandon_visible_update", sync),
    unavailable<value>("desktop_apply_self_update", sync),
    unavailable<value, dismiss_self_update_arguments>("desktop_dismiss_self_update", sync),
    unavailable<value>("desktop_check_self_update", async),
    unavailable<value>("desktop_discover_core_update", async),
};

}  // namespace

std::span<const CommandDefinition> unavailable_commands() { return commands; }

std::string command_unavailable_text(std::string_view name) {
  return std::string(name) + std::string(unavailable_suffix);
}

}  // namespace tavren
