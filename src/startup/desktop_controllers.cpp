/*
 * Fills the application's controller registry with the shared objects that later code looks up by
 * type, and aborts the process when one of the types is already taken.
 */
#include "startup/desktop_controllers.h"

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "app/navigation.h"
#include "app/shell_view.h"
#include "app/startup_warmup.h"
#include "commands/snapshot_cache.h"
#include "core/application_configuration.h"
#include "core/application_handle.h"
#include "core/core_live_status.h"
#include "updates/core_update/core_update_controller.h"
#include "updates/desktop_update/coordinator.h"
#include "updates/desktop_update/status.h"
#include "updates/update_session.h"

namespace tavren {
namespace {

constexpr const char* managed_twice_text = "a controller was registered twice: ";

// The pointer is moved into the registry before the outcome is known, so the message names the
// static type, which needs no object. How typeid spells that name depends on the compiler.
template <class Controller>
void manage_once(ApplicationHandle& app, std::shared_ptr<Controller> controller) {
  if (app.controllers().manage<Controller>(std::move(controller))) return;
  std::fprintf(stderr, "%s%s\n", managed_twice_text, typeid(Controller).name());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void manage_desktop_controllers(ApplicationHandle& app, std::shared_ptr<CoreWarmup> warmup) {
  manage_once(app, std::make_shared<SnapshotCache>());
  manage_once(app, std::make_shared<CoreUpdateController>(make_default_core_update_status()));
  // The status is made from the configured version, so the configuration must be complete before
  // this runs.
  manage_once(app, std::make_shared<DesktopUpdateController>(
                       make_default_desktop_update_status(app.configuration().version)));
  manage_once(app, std::make_shared<UpdateCoordinator>());
  manage_once(app, std::make_shared<UpdateSessionController>(make_default_update_session()));
  manage_once(app, std::make_shared<NavigationController>());
  manage_once(app, std::make_shared<CoreStatusReader>());
  manage_once(app, std::make_shared<ShellViewController>());
  // The caller made this record and may keep a share of it; setup_desktop_app later fetches it
  // with get_core_warmup_state.
  manage_once(app, std::move(warmup));
}

}  // namespace tavren
