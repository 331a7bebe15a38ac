#include "commands/shell_view_commands.h"

#include "app/shell_view.h"

namespace tavren {

std::string_view desktop_get_shell_view(const ShellViewController& shell) { return wire_name(shell.get()); }

std::expected<void, std::string_view> desktop_set_shell_view(ApplicationHandle& app, std::string_view view) {
  const auto parsed = parse_shell_view(view);
  if (!parsed) return std::unexpected(screen_unavailable_text);
  set_shell_view(app, *parsed);
  return {};
}

}  // namespace tavren
