#include "commands/ipc_dispatcher.h"

#include <exception>
#include <vector>

#include <asio/post.hpp>

#include "commands/command_runtime.h"
#include "commands/core_update_commands.h"
#include "commands/core_doctor_command.h"
#include "commands/dashboard_browser_commands.h"
#include "commands/dashboard_navigation.h"
#include "commands/diagnostic_commands.h"
#include "commands/external_page_commands.h"
#include "commands/notification_commands.h"
#include "commands/preference_commands.h"
#include "commands/settings_overview.h"
#include "commands/runtime_repair_commands.h"
#include "commands/shell_view_commands.h"
#include "commands/startup_snapshot.h"
#include "commands/unavailable_commands.h"
#include "commands/update_commands.h"
#include "commands/update_session_commands.h"
#include "commands/self_update_commands.h"

namespace tavren {
namespace {

// The command modules. A new module adds its line here; a new command of a module touches only
// the module.
constexpr CommandModule command_modules[] = {
    startup_snapshot_commands, dashboard_navigation_commands, update_commands,
    shell_view_commands,       diagnostic_commands,           unavailable_commands,
    runtime_repair_commands,
    dashboard_browser_commands,
    core_update_commands,
    update_session_commands,
    self_update_commands,
    external_page_commands,
    core_doctor_commands,
    settings_overview_commands,
    preference_commands,
    notification_commands,
};

const std::vector<CommandDefinition>& collected_commands() {
  static const std::vector<CommandDefinition> commands = [] {
    std::vector<CommandDefinition> all;
    for (const CommandModule module : command_modules) {
      const auto declared = module();
      all.insert(all.end(), declared.begin(), declared.end());
    }
    return all;
  }();
  return commands;
}

// Runs the body, which reads its arguments first. Whatever escapes the body leaves the responder
// to answer for itself (its rejection of an unanswered call) when it is dropped.
void run_command(const CommandDefinition& definition, CommandCall& call) {
  try {
    definition.body(call);
  } catch (const std::exception&) {
    // Nothing to add: the call is answered when its responder goes.
  }
}

}  // namespace

std::span<const CommandDefinition> ipc_commands() { return collected_commands(); }

const CommandDefinition* find_ipc_command(std::string_view name) {
  for (const auto& definition : collected_commands()) {
    if (definition.name == name) return &definition;
  }
  return nullptr;
}

bool handle_ipc_invoke(std::string_view command, nlohmann::json args, ApplicationHandle& app, Responder&& responder) {
  return handle_ipc_invoke(command, std::move(args), app, std::move(responder), CommandRuntime::shared());
}

bool handle_ipc_invoke(std::string_view command, nlohmann::json args, ApplicationHandle& app, Responder&& responder,
                       const CommandRuntime& runtime) {
  const auto* definition = find_ipc_command(command);
  if (definition == nullptr) return false;
  CommandCall call{definition->name, std::move(args), app, std::move(responder), runtime};
  if (definition->mode == CommandMode::sync) {
    run_command(*definition, call);
    return true;
  }
  asio::post(runtime.async_executor(),
             [definition, call = std::move(call)]() mutable { run_command(*definition, call); });
  return true;
}

}  // namespace tavren
