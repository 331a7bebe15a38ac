/*
 * Gives callers plain functions to fetch the managed controller and to copy or replace its status
 * as a whole.
 */
#include "updates/core_update/core_update_controller.h"

#include "core/application_handle.h"

namespace tavren {

CoreUpdateController::CoreUpdateController() : status_(make_default_core_update_status()) {}

CoreUpdateController::CoreUpdateController(CoreUpdateStatus initial) : status_(std::move(initial)) {}

std::shared_ptr<CoreUpdateController> get_core_update_controller_state(ApplicationHandle& app) {
  return app.controllers().get<CoreUpdateController>();
}

CoreUpdateStatus read_core_update_status(const CoreUpdateController& controller) { return controller.read_status(); }

// The last writer wins: a status built from an earlier read needs the update lock held across both
// calls, as check_core_update does.
void set_core_update_status(CoreUpdateController& controller, CoreUpdateStatus status) {
  controller.set_status(std::move(status));
}

}  // namespace tavren
