/*
 * Lets the front end read and choose its screen by wire name: the handlers unpack the arguments,
 * and the two public functions translate between names and the shell's view value.
 */
#include "commands/shell_view_commands.h"

#include "app/shell_view.h"

namespace tavren {

std::string_view desktop_get_shell_view(const ShellViewController& shell) { return wire_name(shell.get()); }

std::expected<void, std::string_view> desktop_set_shell_view(ApplicationHandle& app, std::string_view view) {
  // The name is parsed before anything is set, so a refused name leaves the current view as it
  // was.
  const auto parsed = parse_shell_view(view);
  if (!parsed) return std::unexpected(screen_unavailable_text);
  set_shell_view(app, *parsed);
  return {};
}

namespace {

void run_get_shell_view(CommandCall& call) {
  ArgumentReader read(call);
  const auto shell = read.controller(shell_key);
  if (!read.ok()) return;
  // Copied into an owned string for the reply, since the function returns only a view of the name.
  call.responder.resolve(std::string(desktop_get_shell_view(*shell)));
}

void run_set_shell_view(CommandCall& call) {
  ArgumentReader read(call);
  const auto view = read.text("view");
  if (!read.ok()) return;
  const auto set = desktop_set_shell_view(call.app, *view);
  if (!set) {
    call.responder.reject(set.error());
    return;
  }
  call.responder.resolve(nullptr);
}

constexpr CommandDefinition commands[] = {
    {"desktop_get_shell_view", CommandMode::sync, ReplyKind::value, &run_get_shell_view},
    {"desktop_set_shell_view", CommandMode::sync, ReplyKind::value, &run_set_shell_view},
};

}  // namespace

std::span<const CommandDefinition> shell_view_commands() { return commands; }

}  // namespace tavren
