#pragma once

// The nine shared controllers that the desktop manages for the life of the process.

#include <memory>

namespace tavren {

class ApplicationHandle;
class CoreWarmup;

// Registers, in this order and with their start values: SnapshotCache (empty),
// CoreUpdateController (the default Core update status), DesktopUpdateController (the default
// status for the application's version), UpdateCoordinator, UpdateSessionController (the default
// session), NavigationController (no dashboard addresses), CoreStatusReader (nothing read),
// ShellViewController (startup) and the given CoreWarmup. A controller of a type that is already
// managed is a programming error: the process stops.
void manage_desktop_controllers(ApplicationHandle& app, std::shared_ptr<CoreWarmup> warmup);

}  // namespace tavren
