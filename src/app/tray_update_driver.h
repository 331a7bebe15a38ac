#pragma once

// Test builds: the body of the thread that drives a tray update for the end-to-end tests
// (ORVEL_TAVREN_DESKTOP_E2E_TRAY_UPDATE). make_tray_update_driver() gives CoreTrayUpdateDriver
// (tray_update_actions.h) in test builds and NoTrayUpdateDriver in the others.

#include <memory>

namespace tavren {

class ApplicationHandle;

class TrayUpdateDriver {
 public:
  virtual ~TrayUpdateDriver() = default;
  virtual void drive_e2e_tray_update(ApplicationHandle& app) = 0;
};

class NoTrayUpdateDriver final : public TrayUpdateDriver {
 public:
  void drive_e2e_tray_update(ApplicationHandle& app) override;
};

// The tray-update driver of this build.
std::shared_ptr<TrayUpdateDriver> make_tray_update_driver();

}  // namespace tavren
