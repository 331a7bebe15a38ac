#pragma once

// What a command module declares of each of its commands. A module gives the dispatcher its
// commands as one span (`<module>_commands()`); the dispatcher collects the spans of every module
// (src/commands/ipc_dispatcher.cpp) and nothing else.

#include <span>
#include <string_view>

#include "commands/command_arguments.h"

namespace tavren {

enum class CommandMode {
  sync,   // runs on the calling (main) thread and answers before the dispatcher returns
  async,  // runs as a detached task on the async runtime and answers later
};

// How a command reports its own failures: inside a CommandResult (ok false), or as a rejection
// carrying the failure text (commands that answer with a record, a screen name or nothing).
enum class ReplyKind { command_result, value };

// A command's body: reads its arguments at its top (ArgumentReader), then does its work and
// answers through `call.responder`.
using CommandBody = void (*)(CommandCall& call);

struct CommandDefinition {
  std::string_view name;
  CommandMode mode;
  ReplyKind reply;
  CommandBody body;
};

// The commands of one module.
using CommandModule = std::span<const CommandDefinition> (*)();

}  // namespace tavren
