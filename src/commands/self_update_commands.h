#pragma once

// The page's commands over the Desktop's own update: check, apply and dismiss.

#include <expected>
#include <span>
#include <string>

#include "commands/command_definition.h"
#include "updates/desktop_update/status.h"

namespace tavren {

class ApplicationHandle;

// Starts the install of the offered update; the gate's refusal text otherwise.
std::expected<void, std::string> desktop_apply_self_update(ApplicationHandle& app);

// Publishes the status with `dismissed` set, whatever its phase, and gives it.
DesktopUpdateStatus desktop_dismiss_self_update(ApplicationHandle& app, DesktopUpdateController& controller);

// desktop_check_self_update, desktop_apply_self_update, desktop_dismiss_self_update.
std::span<const CommandDefinition> self_update_commands();

}  // namespace tavren
