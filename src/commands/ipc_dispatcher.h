#pragma once

// Where every call of the application's page enters native code: the 29 "desktop_" commands,
// collected from the command modules.

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/command_definition.h"
#include "commands/responder.h"

namespace tavren {

class ApplicationHandle;
class CommandRuntime;

// Every command of every module (the modules' order, each module's own order).
std::span<const CommandDefinition> ipc_commands();
// The command of exactly this name (byte for byte), or none.
const CommandDefinition* find_ipc_command(std::string_view name);

// Takes one call of the page. For a known name it answers through the responder, which it then
// owns (now for a synchronous command, later from the async runtime for an asynchronous one), and
// gives true. For any other name it gives false and leaves the responder untouched: the framework
// rejects the call as an unknown command. The application must outlive every call's task.
bool handle_ipc_invoke(std::string_view command, nlohmann::json args, ApplicationHandle& app, Responder&& responder);
// The same on a given runtime (the shared one above).
bool handle_ipc_invoke(std::string_view command, nlohmann::json args, ApplicationHandle& app, Responder&& responder,
                       const CommandRuntime& runtime);

}  // namespace tavren
