#include "commands/ipc_dispatcher.h"

#include <array>
#include <exception>

#include <asio/post.hpp>

#include "app/shell_view.h"
#include "commands/command_result.h"
#include "commands/command_runtime.h"
#include "commands/dashboard_navigation.h"
#include "commands/diagnostic_commands.h"
#include "commands/shell_view_commands.h"
#include "commands/startup_snapshot.h"
#include "commands/update_commands.h"

namespace tavren {
namespace {

constexpr std::string_view unavailable_suffix = " is not available in this build yet.";

using enum ArgumentKind;
constexpr DeclaredArgument get_snapshot_arguments[] = {
    {cache_key, controller}, {updates_key, controller}, {warmup_key, controller}, {status_reader_key, controller}};
constexpr DeclaredArgument navigate_to_dashboard_arguments[] = {{navigation_key, controller}, {"url", text}};
constexpr DeclaredArgument open_dashboard_arguments[] = {
    {"url", optional_text}, {cache_key, controller}, {updates_key, controller}, {warmup_key, controller}};
constexpr DeclaredArgument repair_core_runtime_arguments[] = {
    {cache_key, controller}, {updates_key, controller}, {warmup_key, controller}};
constexpr DeclaredArgument check_core_update_arguments[] = {{cache_key, controller}, {updates_key, controller}};
constexpr DeclaredArgument sessions_arguments[] = {{sessions_key, controller}};
constexpr DeclaredArgument submit_update_proof_arguments[] = {
    {sessions_key, controller}, {"password", optional_text}, {"totpCode", optional_text}};
constexpr DeclaredArgument dismiss_self_update_arguments[] = {{controller_key, controller}};
constexpr DeclaredArgument get_shell_view_arguments[] = {{shell_key, controller}};
constexpr DeclaredArgument set_shell_view_arguments[] = {{"view", text}};
constexpr DeclaredArgument record_startup_outcome_arguments[] = {
    {"reason", text}, {"elapsedMs", whole_number}, {"status", text}};
constexpr DeclaredArgument update_preferences_arguments[] = {{"preferences", preferences}};

constexpr std::span<const DeclaredArgument> none{};

void run_get_shell_view(CommandCall& call, CommandArguments& arguments) {
  call.responder.resolve(std::string(desktop_get_shell_view(*arguments.shell)));
}

void run_set_shell_view(CommandCall& call, CommandArguments& arguments) {
  const auto set = desktop_set_shell_view(call.app, *arguments.view);
  if (!set) {
    call.responder.reject(set.error());
    return;
  }
  call.responder.resolve(nullptr);
}

void run_get_snapshot(CommandCall& call, CommandArguments& arguments) {
  desktop_get_snapshot_task(call.app, std::move(call.responder), call.runtime,
                            {std::move(arguments.cache), std::move(arguments.updates), std::move(arguments.warmup),
                             std::move(arguments.status_reader)});
}

void run_navigate_to_dashboard(CommandCall& call, CommandArguments& arguments) {
  respond_command_result(call.responder, desktop_navigate_to_dashboard(call.app, *arguments.navigation, *arguments.url));
}

void run_get_update_session(CommandCall& call, CommandArguments& arguments) {
  respond_update_session(call.responder, desktop_get_update_session(*arguments.sessions));
}

void run_get_self_update(CommandCall& call, CommandArguments&) {
  respond_desktop_update_status(call.responder, desktop_get_self_update(call.app));
}

void run_record_startup_outcome(CommandCall& call, CommandArguments& arguments) {
  respond_command_result(call.responder, desktop_record_startup_outcome(call.app, *arguments.reason,
                                                                        *arguments.elapsed_ms, *arguments.status));
}

void run_reveal_diagnostic_log(CommandCall& call, CommandArguments&) {
  respond_command_result(call.responder, desktop_reveal_diagnostic_log(call.app));
}

using enum CommandMode;
using enum ReplyKind;

constexpr std::array<CommandDefinition, 29> commands = {{
    {"desktop_get_snapshot", async, get_snapshot_arguments, value, &run_get_snapshot},
    {"desktop_navigate_to_dashboard", sync, navigate_to_dashboard_arguments, command_result, &run_navigate_to_dashboard},
    {"desktop_open_dashboard", async, open_dashboard_arguments, command_result, nullptr},
    {"desktop_repair_core_runtime", async, repair_core_runtime_arguments, command_result, nullptr},
    {"desktop_check_core_update", async, check_core_update_arguments, command_result, nullptr},
    {"desktop_get_update_session", sync, sessions_arguments, value, &run_get_update_session},
    {"desktop_submit_update_proof", sync, submit_update_proof_arguments, value, nullptr},
    {"desktop_begin_visible_core_update", sync, none, value, nullptr},
    {"desktop_dismiss_update_session", sync, sessions_arguments, value, nullptr},
    {"desktop_abandon_visible_update", sync, sessions_arguments, value, nullptr},
    {"desktop_get_self_update", sync, none, value, &run_get_self_update},
    {"desktop_apply_self_update", sync, none, value, nullptr},
    {"desktop_dismiss_self_update", sync, dismiss_self_update_arguments, value, nullptr},
    {"desktop_check_self_update", async, none, value, nullptr},
    {"desktop_discover_core_update", async, none, value, nullptr},
    {"desktop_open_release_page", sync, none, value, nullptr},
    {"desktop_open_desktop_release_notes", sync, none, value, nullptr},
    {"desktop_open_core_release_notes", sync, none, value, nullptr},
    {"desktop_open_issue_page", sync, none, value, nullptr},
    {"desktop_get_shell_view", sync, get_shell_view_arguments, value, &run_get_shell_view},
    {"desktop_set_shell_view", sync, set_shell_view_arguments, value, &run_set_shell_view},
    {"desktop_record_startup_outcome", sync, record_startup_outcome_arguments, command_result, &run_record_startup_outcome},
    {"desktop_reveal_diagnostic_log", sync, none, command_result, &run_reveal_diagnostic_log},
    {"desktop_run_diagnostics", async, none, command_result, nullptr},
    {"desktop_get_settings_overview", async, none, value, nullptr},
    {"desktop_update_preferences", async, update_preferences_arguments, command_result, nullptr},
    {"desktop_test_notification", async, none, command_result, nullptr},
    {"desktop_request_notification_permission", async, none, command_result, nullptr},
    {"desktop_open_notification_settings", async, none, command_result, nullptr},
}};

void answer_unavailable(const CommandDefinition& definition, Responder& responder) {
  const auto text = command_unavailable_text(definition.name);
  if (definition.reply == command_result) {
    respond_command_result(responder, make_failed_command_result(text));
  } else {
    responder.reject(text);
  }
}

// Reads the arguments and runs the body. Whatever escapes the body leaves the responder to
// answer for itself (its rejection of an unanswered call) when it is dropped.
void run_command(const CommandDefinition& definition, CommandCall& call) {
  try {
    auto arguments = read_command_arguments(call, definition.arguments);
    if (!arguments) return;
    if (definition.body == nullptr) {
      answer_unavailable(definition, call.responder);
      return;
    }
    definition.body(call, *arguments);
  } catch (const std::exception&) {
    // Nothing to add: the call is answered when its responder goes.
  }
}

}  // namespace

std::span<const CommandDefinition> ipc_commands() { return commands; }

const CommandDefinition* find_ipc_command(std::string_view name) {
  for (const auto& definition : commands) {
    if (definition.name == name) return &definition;
  }
  return nullptr;
}

std::string command_unavailable_text(std::string_view name) {
  return std::string(name) + std::string(unavailable_suffix);
}

bool handle_ipc_invoke(std::string_view command, nlohmann::json args, ApplicationHandle& app, Responder&& responder) {
  return handle_ipc_invoke(command, std::move(args), app, std::move(responder), CommandRuntime::shared());
}

bool handle_ipc_invoke(std::string_view command, nlohmann::json args, ApplicationHandle& app, Responder&& responder,
                       const CommandRuntime& runtime) {
  const auto* definition = find_ipc_command(command);
  if (definition == nullptr) return false;
  CommandCall call{definition->name, std::move(args), app, std::move(responder), runtime};
  if (definition->mode == sync) {
    run_command(*definition, call);
    return true;
  }
  asio::post(runtime.async_executor(),
             [definition, call = std::move(call)]() mutable { run_command(*definition, call); });
  return true;
}

}  // namespace tavren
