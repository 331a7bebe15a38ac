#pragma once

// The first-launch report: once per installation the Desktop tells the maker's web service that it
// was launched and its Core became ready, with the anonymous device identifier, a signature, its
// version, the platform and the launch time. The marker file "first-launch-reported" in the
// application data directory records that the service accepted the report; while it is missing,
// every start whose Core becomes ready reports again. Every outcome is one "desktop_first_launch"
// diagnostic event and is never shown to the user.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavren {

class ApplicationHandle;

inline constexpr std::string_view first_launch_marker_name = "first-launch-reported";

class FirstLaunchReport {
 public:
  virtual ~FirstLaunchReport() = default;
  // Runs on a thread of its own, which it blocks (the device identity, the request).
  virtual void report_first_launch(ApplicationHandle& app) = 0;
};

struct FirstLaunchSettings {
  // The whole report request.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};
  // The device identifier; compute_device_id when empty.
  std::function<std::string()> device_id{};
  // The wall clock whose whole seconds are the launch time.
  std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
};

// The report (see the top of this file): "skipped" / "already_reported" when the marker is a
// regular file (nothing computed, nothing sent); "failed" / "first_launch_failed" with the failure's
// text, no marker written; "completed" once the service answered 200 with success and the marker
// holds the single byte "1".
void report_first_launch(ApplicationHandle& app, const FirstLaunchSettings& settings = {});

// The report of the desktop, sent to the maker's service.
class ServiceFirstLaunchReport final : public FirstLaunchReport {
 public:
  explicit ServiceFirstLaunchReport(FirstLaunchSettings settings = {}) : settings_(std::move(settings)) {}
  void report_first_launch(ApplicationHandle& app) override;

 private:
  FirstLaunchSettings settings_;
};

// The first-launch report of this build.
std::shared_ptr<FirstLaunchReport> make_first_launch_report();

}  // namespace tavren
