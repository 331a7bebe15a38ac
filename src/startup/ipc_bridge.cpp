#include "startup/ipc_bridge.h"

#include <atomic>
#include <memory>

#include "commands/command_runtime.h"
#include "commands/ipc_dispatcher.h"
#include "commands/responder.h"

namespace tavren {

bool bridge_ipc_call(IpcCall& call) { return bridge_ipc_call(call, CommandRuntime::shared()); }

bool bridge_ipc_call(IpcCall& call, const CommandRuntime& runtime) {
  if (call.app == nullptr) return false;
  // Set when the dispatcher declines the call: the responder below then goes without answering,
  // and the call stays the transport's to reject.
  auto declined = std::make_shared<std::atomic<bool>>(false);
  Responder responder([page = call.responder, declined](CallAnswer answer) {
    if (declined->load(std::memory_order_acquire)) return;
    page.answer_json(answer.resolved, std::move(answer.json));
  });
  const bool handled = handle_ipc_invoke(call.command, std::move(call.args), *call.app, std::move(responder), runtime);
  if (!handled) declined->store(true, std::memory_order_release);
  return handled;
}

IpcCommandHandler make_ipc_command_handler() {
  return [](IpcCall& call) { return bridge_ipc_call(call); };
}

}  // namespace tavren
