#pragma once

// Fakes for the start-up tests: threads that are recorded (and run, or kept), the services with
// recording operations, the tray's status side, and reading the diagnostic log back.

#include <algorithm>
#include <expected>
#include <functional>
#include <string_view>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/diagnostics.h"
#include "startup/background_threads.h"
#include "startup/startup_services.h"
#include "startup/startup_threads.h"
#include "support/fake_application.h"

namespace tavren::testing {

// Starts bodies on real threads and records each start; a name in `fail` makes that start fail
// with EAGAIN, `hold` keeps unnamed bodies unrun (for loops that never end). Joins everything it
// ran when destroyed: declare it after what the threads use.
class TestThreads {
 public:
  ThreadStarter starter() {
    return [this](std::string_view name, ThreadBody body) -> std::expected<void, std::error_code> {
      {
        std::scoped_lock lock(mutex_);
        starts_.emplace_back(name);
        if (fail_.contains(std::string(name))) return std::unexpected(std::error_code(EAGAIN, std::system_category()));
        if (hold_) {
          held_.push_back(std::move(body));
          return {};
        }
      }
      return threads_.start(name, std::move(body));
    };
  }
  void fail(std::string name) {
    std::scoped_lock lock(mutex_);
    fail_.insert(std::move(name));
  }
  void hold(bool keep) {
    std::scoped_lock lock(mutex_);
    hold_ = keep;
  }
  // Every start so far, in order ("" for an unnamed thread).
  std::vector<std::string> starts() const {
    std::scoped_lock lock(mutex_);
    return starts_;
  }
  std::size_t held() const {
    std::scoped_lock lock(mutex_);
    return held_.size();
  }
  // The kept bodies, in the order of their starts, for the test to run as it likes.
  std::vector<ThreadBody> take_held() {
    std::scoped_lock lock(mutex_);
    return std::exchange(held_, {});
  }
  void join() { threads_.join_all(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> starts_;
  std::set<std::string> fail_;
  bool hold_ = false;
  std::vector<ThreadBody> held_;
  BackgroundThreads threads_;
};

// What the recording services saw, in order.
class ServiceLog {
 public:
  void add(std::string entry) {
    std::scoped_lock lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::scoped_lock lock(mutex_);
    return entries_;
  }
  std::size_t count(const std::string& entry) const {
    std::scoped_lock lock(mutex_);
    return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// The install claim of the start-up tests: an argument "claim:<token>" is a claim deep link.
class RecordingInstallClaim final : public InstallClaim {
 public:
  explicit RecordingInstallClaim(ServiceLog& log) : log_(log) {}
  std::optional<std::string> read_claim_deep_link(std::string_view argument) override {
    constexpr std::string_view prefix = "claim:";
    if (!argument.starts_with(prefix)) return std::nullopt;
    return std::string(argument.substr(prefix.size()));
  }
  void store_pending_claim_token(std::string token) override { log_.add("store token " + token); }
  void run_claim_handoff(ApplicationHandle&) override { log_.add("claim handoff"); }

 private:
  ServiceLog& log_;
};

class RecordingFirstLaunchReport final : public FirstLaunchReport {
 public:
  explicit RecordingFirstLaunchReport(ServiceLog& log) : log_(log) {}
  void report_first_launch(ApplicationHandle&) override { log_.add("first launch"); }

 private:
  ServiceLog& log_;
};

class RecordingStartupRuntime final : public StartupRuntime {
 public:
  explicit RecordingStartupRuntime(ServiceLog& log) : log_(log) {}
  void select_startup_runtime(ApplicationHandle&) override { log_.add("select runtime"); }
  void settle_startup_preferences(ApplicationHandle&) override { log_.add("settle preferences"); }

 private:
  ServiceLog& log_;
};

// The Core update work of the start-up tests. The forced daemon stop is the real one; a test may
// make the stale-daemon retirement stop a daemon, act after the daemon stop, or give the explicit
// update's status (else this build's).
class RecordingCoreUpdates final : public StartupCoreUpdates {
 public:
  explicit RecordingCoreUpdates(ServiceLog& log) : log_(log) {}
  bool retire_stale_daemon(ApplicationHandle&) override {
    log_.add("retire stale daemon");
    return retires_a_daemon;
  }
  void stop_core_daemon(const std::filesystem::path& executable) override {
    StartupCoreUpdates::stop_core_daemon(executable);
    if (after_daemon_stop) after_daemon_stop();
  }
  void rebind_protected_apps(ApplicationHandle&, CoreUpdateController&) override { log_.add("rebind"); }
  CoreUpdateStatus run_explicit_core_update(ApplicationHandle& app, CoreUpdateController& controller) override {
    if (explicit_update) return explicit_update();
    return NoStartupCoreUpdates().run_explicit_core_update(app, controller);
  }
  void run_core_update_scheduler(ApplicationHandle&, std::shared_ptr<CoreUpdateController> updates) override {
    log_.add(updates ? "core update scheduler" : "core update scheduler without controller");
  }
  void run_post_switch_worker(ApplicationHandle&) override { log_.add("post-switch worker"); }

  bool retires_a_daemon = false;
  std::function<void()> after_daemon_stop;
  std::function<CoreUpdateStatus()> explicit_update;

 private:
  ServiceLog& log_;
};

class RecordingDesktopUpdateChecker final : public DesktopUpdateChecker {
 public:
  explicit RecordingDesktopUpdateChecker(ServiceLog& log) : log_(log) {}
  void run_desktop_update_checker(ApplicationHandle&) override { log_.add("desktop update checker"); }

 private:
  ServiceLog& log_;
};

class RecordingTrayUpdateDriver final : public TrayUpdateDriver {
 public:
  explicit RecordingTrayUpdateDriver(ServiceLog& log) : log_(log) {}
  void drive_e2e_tray_update(ApplicationHandle&) override { log_.add("tray update driver"); }

 private:
  ServiceLog& log_;
};

// The dashboard's hand-off to the browser, answered by the test.
class FakeDashboardBrowser final : public DashboardBrowser {
 public:
  std::expected<void, std::string> open_dashboard(ApplicationHandle&, std::string_view url) override { return open(url); }
  std::function<std::expected<void, std::string>(std::string_view url)> open;
};

// Services whose features of other modules only write their name into the log; sleeps are
// recorded and return at once. The forced daemon stop and the dashboard's browser hand-off are
// the real ones.
inline StartupServices recording_services(TestThreads& threads, ServiceLog& log) {
  StartupServices services = make_startup_services(threads.starter());
  services.sleep_for = [&log](std::chrono::milliseconds duration) {
    log.add("sleep " + std::to_string(duration.count()));
  };
  services.install_claim = std::make_shared<RecordingInstallClaim>(log);
  services.first_launch = std::make_shared<RecordingFirstLaunchReport>(log);
  services.runtime = std::make_shared<RecordingStartupRuntime>(log);
  services.core_updates = std::make_shared<RecordingCoreUpdates>(log);
  services.desktop_update_checker = std::make_shared<RecordingDesktopUpdateChecker>(log);
  services.tray_update_driver = std::make_shared<RecordingTrayUpdateDriver>(log);
  return services;
}

// The recording Core update work of services made by recording_services.
inline RecordingCoreUpdates& recording_core_updates(const StartupServices& services) {
  return static_cast<RecordingCoreUpdates&>(*services.core_updates);
}

// The diagnostic log of the application, one JSON object per line.
inline std::vector<nlohmann::json> diagnostic_events(const ApplicationHandle& app) {
  std::vector<nlohmann::json> events;
  auto path = diagnostic_log_path(app);
  if (!path) return events;
  std::ifstream in(*path);
  for (std::string line; std::getline(in, line);) events.push_back(nlohmann::json::parse(line));
  return events;
}

// The events of that name, in order.
inline std::vector<nlohmann::json> diagnostic_events(const ApplicationHandle& app, std::string_view name) {
  std::vector<nlohmann::json> named;
  for (auto& event : diagnostic_events(app)) {
    if (event.value("event", "") == name) named.push_back(std::move(event));
  }
  return named;
}

// The tray's status side, recording what it was asked to show.
class FakeTray : public TrayStatusTarget {
 public:
  bool claim_refresh_loop_start() override { return !loop_started.exchange(true); }
  bool is_tray_update_running() const override { return update_running.load(); }
  std::unique_lock<std::mutex> try_lock_refresh() override { return std::unique_lock<std::mutex>(refresh_lock, std::try_to_lock); }
  void refresh_tray_from_snapshot(const CoreBootstrap& bootstrap) override {
    std::scoped_lock lock(mutex_);
    shown_.push_back("snapshot " + bootstrap.core_version + " " + bootstrap.message);
  }
  void show_tray_core_unknown(bool update_required) override {
    std::scoped_lock lock(mutex_);
    shown_.push_back(update_required ? "unknown, update required" : "unknown");
  }
  std::vector<std::string> shown() const {
    std::scoped_lock lock(mutex_);
    return shown_;
  }

  std::atomic<bool> loop_started{false};
  std::atomic<bool> update_running{false};
  std::mutex refresh_lock;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> shown_;
};

}  // namespace tavren::testing
