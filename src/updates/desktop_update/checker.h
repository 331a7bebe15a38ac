#pragma once

// The Desktop's own update checker, started by the delayed starter of the start-up threads. This
// build checks for no Desktop update yet: make_desktop_update_checker() gives
// NoDesktopUpdateChecker; the Desktop update module replaces it.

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

// The Desktop update checker of this build.
std::shared_ptr<DesktopUpdateChecker> make_desktop_update_checker();

}  // namespace tavren
