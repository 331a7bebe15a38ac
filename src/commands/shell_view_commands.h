#pragma once

// The front end's reading and choice of its screen.

#include <expected>
#include <span>
#include <string_view>

#include "commands/command_definition.h"

namespace tavren {

class ApplicationHandle;
class ShellViewController;

inline constexpr std::string_view screen_unavailable_text = "That screen is not available.";

// The current view's wire name.
std::string_view desktop_get_shell_view(const ShellViewController& shell);
// Sets the view named exactly "startup", "settings" or "diagnostics" (and tells the front end,
// also when it did not change); any other name is refused with `screen_unavailable_text`.
std::expected<void, std::string_view> desktop_set_shell_view(ApplicationHandle& app, std::string_view view);

// desktop_get_shell_view, desktop_set_shell_view.
std::span<const CommandDefinition> shell_view_commands();

}  // namespace tavren
