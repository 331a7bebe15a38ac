#pragma once

// The first-launch report, sent on a thread of its own once the Core is ready. This build sends
// none: make_first_launch_report() gives NoFirstLaunchReport; the report's own module replaces it.

#include <memory>

namespace tavren {

class ApplicationHandle;

class FirstLaunchReport {
 public:
  virtual ~FirstLaunchReport() = default;
  virtual void report_first_launch(ApplicationHandle& app) = 0;
};

class NoFirstLaunchReport final : public FirstLaunchReport {
 public:
  void report_first_launch(ApplicationHandle& app) override;
};

// The first-launch report of this build.
std::shared_ptr<FirstLaunchReport> make_first_launch_report();

}  // namespace tavren
