#pragma once

// Keeps Core update runs and the Desktop's own install out of each other's way.

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace tavren {

class ApplicationHandle;
class UpdateCoordinator;

// Why a Core update run may not start now.
enum class CoreUpdateRefusal {
  skipped,                 // a background run while a Desktop update is ready or installing
  desktop_install_active,  // an explicit run while a Desktop install runs
};

// One admitted Core update run: counted in flight until this is destroyed.
class CoreUpdateInFlight {
 public:
  CoreUpdateInFlight(CoreUpdateInFlight&& other) noexcept : coordinator_(std::exchange(other.coordinator_, nullptr)) {}
  CoreUpdateInFlight& operator=(CoreUpdateInFlight&&) = delete;
  CoreUpdateInFlight(const CoreUpdateInFlight&) = delete;
  ~CoreUpdateInFlight();

 private:
  friend class UpdateCoordinator;
  explicit CoreUpdateInFlight(UpdateCoordinator& coordinator) : coordinator_(&coordinator) {}
  UpdateCoordinator* coordinator_;
};

struct UpdateCoordinatorFlags {
  std::size_t core_updates_in_flight = 0;
  bool desktop_install_active = false;
  bool desktop_update_ready = false;

  bool operator==(const UpdateCoordinatorFlags&) const = default;
};

// The three flags under one lock. Every operation takes the lock and releases it before it
// returns, so no caller ever holds it while taking another lock; the order of the update locks
// is written at CoreUpdateController::update_lock.
class UpdateCoordinator {
 public:
  UpdateCoordinator() = default;
  UpdateCoordinator(const UpdateCoordinator&) = delete;
  UpdateCoordinator& operator=(const UpdateCoordinator&) = delete;

  // The gate of a Core update run: a background run is skipped while a Desktop update is ready
  // or installing; an explicit run is refused while a Desktop install runs. Otherwise the run is
  // counted in flight for the life of the returned value. The value must not outlive the
  // coordinator (hold the coordinator's shared pointer as long).
  std::expected<CoreUpdateInFlight, CoreUpdateRefusal> admit_core_update(bool explicit_run);

  // The claim of a Desktop install: refused while Core update runs are in flight or another
  // install holds the claim; otherwise the install is marked active.
  bool try_claim_desktop_install();
  // The install could not start or failed: the claim is given back.
  void release_desktop_install();

  void set_desktop_update_ready(bool ready);

  std::size_t core_updates_in_flight() const;
  UpdateCoordinatorFlags flags() const;

 private:
  friend class CoreUpdateInFlight;
  void finish_core_update();

  mutable std::mutex mutex_;
  UpdateCoordinatorFlags flags_;
};

// The coordinator the application manages, or null before it is managed.
std::shared_ptr<UpdateCoordinator> get_update_coordinator_state(ApplicationHandle& app);

}  // namespace tavren
