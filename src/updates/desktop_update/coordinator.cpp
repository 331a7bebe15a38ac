/*
 * Arbitrates between Core update runs and a Desktop install through one set of flags under one
 * mutex. An admitted run raises a counter and gets a token whose destructor lowers it again. The
 * install claim needs a count of zero, and while it is held no run is admitted. Test and change
 * happen under the same lock, so the two sides cannot both get in.
 */
#include "updates/desktop_update/coordinator.h"

#include "core/application_handle.h"

namespace tavren {

CoreUpdateInFlight::~CoreUpdateInFlight() {
  // A moved-from token holds null, so one admission is counted down once.
  if (coordinator_ != nullptr) coordinator_->finish_core_update();
}

std::expected<CoreUpdateInFlight, CoreUpdateRefusal> UpdateCoordinator::admit_core_update(bool explicit_run) {
  std::scoped_lock lock(mutex_);
  if (!explicit_run && (flags_.desktop_update_ready || flags_.desktop_install_active)) {
    return std::unexpected(CoreUpdateRefusal::skipped);
  }
  // An explicit run gets here even with a Desktop update ready; only an active install stops it.
  if (flags_.desktop_install_active) return std::unexpected(CoreUpdateRefusal::desktop_install_active);
  ++flags_.core_updates_in_flight;
  return CoreUpdateInFlight(*this);
}

void UpdateCoordinator::finish_core_update() {
  std::scoped_lock lock(mutex_);
  if (flags_.core_updates_in_flight > 0) --flags_.core_updates_in_flight;
}

bool UpdateCoordinator::try_claim_desktop_install() {
  std::scoped_lock lock(mutex_);
  if (flags_.core_updates_in_flight > 0 || flags_.desktop_install_active) return false;
  flags_.desktop_install_active = true;
  return true;
}

void UpdateCoordinator::release_desktop_install() {
  std::scoped_lock lock(mutex_);
  flags_.desktop_install_active = false;
}

void UpdateCoordinator::set_desktop_update_ready(bool ready) {
  std::scoped_lock lock(mutex_);
  flags_.desktop_update_ready = ready;
}

std::size_t UpdateCoordinator::core_updates_in_flight() const {
  std::scoped_lock lock(mutex_);
  return flags_.core_updates_in_flight;
}

UpdateCoordinatorFlags UpdateCoordinator::flags() const {
  std::scoped_lock lock(mutex_);
  return flags_;
}

std::shared_ptr<UpdateCoordinator> get_update_coordinator_state(ApplicationHandle& app) {
  return app.controllers().get<UpdateCoordinator>();
}

}  // namespace tavren
