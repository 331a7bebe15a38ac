#pragma once

// A tray for tests: items and a tooltip that record what they are set to and on which thread, the
// tray's workers on joinable threads, and an application with a real main thread, the shared
// records the tray uses and a notification service that records what it is shown.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/dashboard_handoff.h"
#include "app/navigation.h"
#include "app/shell_view.h"
#include "app/startup_warmup.h"
#include "app/tray_controller.h"
#include "app/tray_status.h"
#include "app/tray_update_check.h"
#include "core/core_live_status.h"
#include "core/notifications.h"
#include "handoff_test_support.h"
#include "updates/core_update/core_update_controller.h"
#include "updates/desktop_update/status.h"
#include "updates/update_session.h"

namespace tavren::testing {

// An item of the tray menu that keeps its text and state; both must be set on the main thread.
class RecordingTrayItem final : public TrayMenuItemHandle {
 public:
  RecordingTrayItem(std::string text, bool enabled, std::thread::id main) : text_(std::move(text)), enabled_(enabled), main_(main) {}
  bool set_text(const std::string& text) override {
    std::scoped_lock lock(mutex_);
    off_main_thread_ |= std::this_thread::get_id() != main_;
    text_ = text;
    ++changes_;
    return true;
  }
  bool set_enabled(bool enabled) override {
    std::scoped_lock lock(mutex_);
    off_main_thread_ |= std::this_thread::get_id() != main_;
    enabled_ = enabled;
    return true;
  }
  std::string text() const {
    std::scoped_lock lock(mutex_);
    return text_;
  }
  bool enabled() const {
    std::scoped_lock lock(mutex_);
    return enabled_;
  }
  int changes() const {
    std::scoped_lock lock(mutex_);
    return changes_;
  }
  bool changed_off_main_thread() const {
    std::scoped_lock lock(mutex_);
    return off_main_thread_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  bool enabled_;
  int changes_ = 0;
  bool off_main_thread_ = false;
  std::thread::id main_;
};

class RecordingTrayIcon final : public TrayIconHandle {
 public:
  explicit RecordingTrayIcon(std::thread::id main) : main_(main) {}
  bool set_tooltip(const std::string& text) override {
    std::scoped_lock lock(mutex_);
    off_main_thread_ |= std::this_thread::get_id() != main_;
    tooltip_ = text;
    return true;
  }
  std::string tooltip() const {
    std::scoped_lock lock(mutex_);
    return tooltip_;
  }
  bool changed_off_main_thread() const {
    std::scoped_lock lock(mutex_);
    return off_main_thread_;
  }

 private:
  mutable std::mutex mutex_;
  std::string tooltip_ = "Orvel Tavren — Starting local protection";
  bool off_main_thread_ = false;
  std::thread::id main_;
};

// The tray's threads, joined when the test ends (or when asked).
class TrayThreads {
 public:
  ~TrayThreads() { join(); }
  void start(TrayWork work) {
    std::scoped_lock lock(mutex_);
    ++started_;
    threads_.emplace_back(std::move(work));
  }
  int started() const {
    std::scoped_lock lock(mutex_);
    return started_;
  }
  void join() {
    while (true) {
      std::vector<std::jthread> threads;
      {
        std::scoped_lock lock(mutex_);
        threads.swap(threads_);
      }
      if (threads.empty()) return;
      threads.clear();  // joins; their work may start more
    }
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::jthread> threads_;
  int started_ = 0;
};

// Records each notification and answers none of them: its waiter ends at once.
class RecordingNotifications final : public NotificationFacility {
 public:
  std::expected<void, std::string> show(const DesktopNotification& notification,
                                        std::optional<NotificationResponder> responder) override {
    std::scoped_lock lock(mutex_);
    shown_.push_back(notification);
    if (responder && answer_inbox_) responder->respond({NotificationResponse::Kind::activated, "tavren-inbox"});
    return {};
  }
  NotificationServiceAnswer ask_service(std::string_view) override { return NotificationServiceAnswer::allows; }

  std::vector<std::string> titles() const {
    std::scoped_lock lock(mutex_);
    std::vector<std::string> titles;
    for (const auto& notification : shown_) titles.push_back(notification.title + (notification.action ? " [inbox]" : ""));
    return titles;
  }
  // From now on the user chooses "Open inbox" on every notification that offers it.
  void choose_inbox() {
    std::scoped_lock lock(mutex_);
    answer_inbox_ = true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DesktopNotification> shown_;
  bool answer_inbox_ = false;
};

class TrayApplication final : public MainLoopApplication {
 public:
  NotificationFacility* notification_facility() const override { return &notifications; }
  // As the shell does after a Desktop update status was published.
  void refresh_tray_update_item() override { tavren::refresh_tray_update_item(*this); }
  mutable RecordingNotifications notifications;
};

// The application with the tray's records, the main window on the application's page, and the
// tray itself unless told otherwise.
class TrayFixture {
 public:
  static constexpr const char* page_url = "tavren://localhost/index.html";

  explicit TrayFixture(bool with_tray = true, std::shared_ptr<RecordingShellWindow> main_window = nullptr) {
    if (main_window) window = std::move(main_window);
    app.controllers().manage(warmup);
    app.controllers().manage(navigation);
    app.controllers().manage(shell);
    app.controllers().manage(sessions);
    app.controllers().manage(core_updates);
    app.controllers().manage(desktop_updates);
    app.controllers().manage(native);
    app.controllers().manage(std::make_shared<CoreStatusReader>());
    window->set_url(page_url);
    app.controllers().manage<ShellWindow>(window);
    workers->start_thread = [this](TrayWork work) { threads.start(std::move(work)); };
    workers->post_blocking = [](TrayWork work) { work(); };
    workers->update_check = std::make_shared<NoTrayUpdateCheck>();
    app.controllers().manage(workers);
    if (!with_tray) return;
    const auto main = app.main_thread_id();
    status = std::make_shared<RecordingTrayItem>("Starting local protection", false, main);
    summary = std::make_shared<RecordingTrayItem>("Preparing verified Core", false, main);
    route_inbox = std::make_shared<RecordingTrayItem>("Review approvals", true, main);
    core_update = std::make_shared<RecordingTrayItem>("Check for Updates…", true, main);
    icon = std::make_shared<RecordingTrayIcon>(main);
    tray = std::make_shared<TrayController>(icon, TrayItems{status, summary, route_inbox, core_update});
    app.controllers().manage(tray);
  }
  ~TrayFixture() { threads.join(); }

  // The main thread has run everything queued so far.
  void settle() { app.run_later([] {}).wait(); }

  // Runs the task on the main thread and waits for it, as the Qt tray's handlers run.
  template <class Task>
  void on_main_thread(Task task) {
    app.run_later(std::move(task)).wait();
  }

  std::vector<nlohmann::json> events(std::string_view name) const { return diagnostic_events(app, name); }

  // Declared first: destroyed last, after the threads that use it.
  TrayApplication app;
  std::shared_ptr<CoreWarmup> warmup = std::make_shared<CoreWarmup>();
  std::shared_ptr<NavigationController> navigation = std::make_shared<NavigationController>();
  std::shared_ptr<ShellViewController> shell = std::make_shared<ShellViewController>();
  std::shared_ptr<UpdateSessionController> sessions = std::make_shared<UpdateSessionController>();
  std::shared_ptr<CoreUpdateController> core_updates = std::make_shared<CoreUpdateController>();
  std::shared_ptr<DesktopUpdateController> desktop_updates =
      std::make_shared<DesktopUpdateController>(make_default_desktop_update_status("3.0.96"));
  std::shared_ptr<NativeFrontendUrl> native = std::make_shared<NativeFrontendUrl>();
  std::shared_ptr<RecordingShellWindow> window = std::make_shared<RecordingShellWindow>();
  std::shared_ptr<TrayWorkers> workers = std::make_shared<TrayWorkers>();
  std::shared_ptr<RecordingTrayItem> status, summary, route_inbox, core_update;
  std::shared_ptr<RecordingTrayIcon> icon;
  std::shared_ptr<TrayController> tray;
  TrayThreads threads;
};

}  // namespace tavren::testing
