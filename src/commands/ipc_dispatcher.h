#pragma once

// Where every call of the application's page enters native code: the 29 "desktop_" commands.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/command_arguments.h"
#include "commands/responder.h"

namespace tavren {

class ApplicationHandle;
class CommandRuntime;

enum class CommandMode {
  sync,   // runs on the calling (main) thread and answers before the dispatcher returns
  async,  // runs as a detached task on the async runtime and answers later
};

// How a command reports its own failures: inside a CommandResult (ok false), or as a rejection
// carrying the failure text (commands that answer with a record, a screen name or nothing).
enum class ReplyKind { command_result, value };

// A command's body, run after its arguments were read; it answers through `call.responder`.
using CommandBody = void (*)(CommandCall& call, CommandArguments& arguments);

struct CommandDefinition {
  std::string_view name;
  CommandMode mode;
  std::span<const DeclaredArgument> arguments;  // in reading order
  ReplyKind reply;
  CommandBody body;  // none for a command that this build does not provide yet
};

// The 29 commands, in the order of the command table.
std::span<const CommandDefinition> ipc_commands();
// The command of exactly this name (byte for byte), or none.
const CommandDefinition* find_ipc_command(std::string_view name);

// The answer of a command that this build does not provide yet: "<name> is not available in this
// build yet.", as a failed CommandResult or as a rejection according to the reply kind.
std::string command_unavailable_text(std::string_view name);

// Takes one call of the page. For a known name it answers through the responder, which it then
// owns (now for a synchronous command, later from the async runtime for an asynchronous one), and
// gives true. For any other name it gives false and leaves the responder untouched: the framework
// rejects the call as an unknown command. The application must outlive every call's task.
bool handle_ipc_invoke(std::string_view command, nlohmann::json args, ApplicationHandle& app, Responder&& responder);
// The same on a given runtime (the shared one above).
bool handle_ipc_invoke(std::string_view command, nlohmann::json args, ApplicationHandle& app, Responder&& responder,
                       const CommandRuntime& runtime);

}  // namespace tavren
