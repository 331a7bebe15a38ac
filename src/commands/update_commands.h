#pragma once

// The update screens' readings of the update session and of the Desktop's own update.

#include <span>

#include "commands/command_definition.h"
#include "updates/desktop_update/status.h"
#include "updates/update_session.h"

namespace tavren {

class ApplicationHandle;

// The current update session.
UpdateSessionState desktop_get_update_session(const UpdateSessionController& sessions);

// The Desktop update status of the managed controller; the idle status of the running version
// when none is managed.
DesktopUpdateStatus desktop_get_self_update(ApplicationHandle& app);

// desktop_get_update_session, desktop_get_self_update.
std::span<const CommandDefinition> update_commands();

}  // namespace tavren
