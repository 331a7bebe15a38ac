#pragma once

// The Desktop's own update checker, started by the delayed starter of the start-up threads.
// make_desktop_update_checker() gives the scheduled checker (app/desktop_update_check.h).

#include <memory>

namespace tavren {

class ApplicationHandle;

class DesktopUpdateChecker {
 public:
  virtual ~DesktopUpdateChecker() = default;
  // The body of the checker's thread.
  virtual void run_desktop_update_checker(ApplicationHandle& app) = 0;
};

// Returns at once: no loop runs.
class NoDesktopUpdateChecker final : public DesktopUpdateChecker {
 public:
  void run_desktop_update_checker(ApplicationHandle& app) override;
};

// The Desktop update checker of this build (defined with the scheduled checker in
// app/desktop_update_check.cpp).
std::shared_ptr<DesktopUpdateChecker> make_desktop_update_checker();

}  // namespace tavren
