#pragma once

// Hands the page's calls to the command dispatcher.

#include "core/ipc_call.h"

namespace tavren {

class CommandRuntime;

// Gives the call to handle_ipc_invoke with a responder whose answer (compact JSON text written by
// the command's serializer, or the JSON string of a rejection) reaches the page byte for byte.
// False, with the call's responder untouched, for a name that is none of the "desktop_" commands:
// the transport then rejects it with "Command <name> not found".
bool bridge_ipc_call(IpcCall& call);
bool bridge_ipc_call(IpcCall& call, const CommandRuntime& runtime);

// The transport's command handler over bridge_ipc_call.
IpcCommandHandler make_ipc_command_handler();

}  // namespace tavren
