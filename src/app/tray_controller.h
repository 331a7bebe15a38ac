#pragma once

// The tray as plain code sees it: the icon and the menu items whose texts change, the shared
// record that owns them with the state the tray's workers share (the last model, the announced
// approvals, the cached Core version, the navigation counter, the refresh and navigation locks,
// the update and refresh-loop flags), and how the tray's work leaves the calling thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/tray_model.h"

namespace tavren {

class ApplicationHandle;
class TrayUpdateCheck;

// A menu item of the tray as the framework holds it. Main thread only: plain code goes through
// set_menu_item_text and set_menu_item_enabled. Each gives false when the framework refused.
class TrayMenuItemHandle {
 public:
  virtual ~TrayMenuItemHandle() = default;
  // Shows the text as it is: plain text, no mnemonic.
  virtual bool set_text(const std::string& text) = 0;
  virtual bool set_enabled(bool enabled) = 0;
};

// The tray icon as the framework holds it. Main thread only: plain code goes through
// set_tray_tooltip.
class TrayIconHandle {
 public:
  virtual ~TrayIconHandle() = default;
  virtual bool set_tooltip(const std::string& text) = 0;
};

// The four items whose texts change at run time.
struct TrayItems {
  std::shared_ptr<TrayMenuItemHandle> status;
  std::shared_ptr<TrayMenuItemHandle> summary;
  std::shared_ptr<TrayMenuItemHandle> route_inbox;
  std::shared_ptr<TrayMenuItemHandle> core_update;
};

// One per process, registered by setup once the tray icon was built; lives until the process
// ends. Lock orders: the navigation lock before the refresh lock; the model lock before the
// announced-approvals lock (both inside store_model). No lock here is held while the main thread
// is waited for, except the navigation and refresh locks, which the main thread never takes.
class TrayController {
 public:
  TrayController(std::shared_ptr<TrayIconHandle> icon, TrayItems items);
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  const std::shared_ptr<TrayIconHandle>& icon() const { return icon_; }
  const TrayItems& items() const { return items_; }

  // Under the model lock: decides the notification the model is due against the last model and
  // the announced approvals (advanced under their own lock), then keeps the model as the last one.
  std::optional<NotificationRequest> store_model(TrayModel model);
  std::optional<TrayModel> last_model() const;

  std::optional<std::string> cached_core_version() const;
  void set_cached_core_version(std::optional<std::string> version);

  // Adds one to the tray navigation counter and gives the new value (the largest 64-bit value
  // once it would wrap).
  std::uint64_t next_navigation_sequence();
  std::uint64_t navigation_sequence() const { return navigation_counter_.load(std::memory_order_acquire); }

  // Serialises the tray's dashboard navigations.
  std::mutex& navigation_lock() { return navigation_mutex_; }
  // Held by whoever reads or renews the Core status for the tray.
  std::mutex& refresh_lock() { return refresh_mutex_; }

  // Sets the tray-update-running flag; true when this call set it (it was clear).
  bool claim_tray_update() { return !tray_update_running_.exchange(true, std::memory_order_acq_rel); }
  void clear_tray_update() { tray_update_running_.store(false, std::memory_order_release); }
  bool is_tray_update_running() const { return tray_update_running_.load(std::memory_order_acquire); }

  // Sets the refresh-loop-started flag; true when this call set it.
  bool claim_refresh_loop_start() { return !refresh_loop_started_.exchange(true, std::memory_order_acq_rel); }

 private:
  std::shared_ptr<TrayIconHandle> icon_;
  TrayItems items_;

  mutable std::mutex model_mutex_;
  std::optional<TrayModel> last_model_;
  std::mutex announcements_mutex_;
  ApprovalAnnouncements announcements_;

  mutable std::mutex version_mutex_;
  std::optional<std::string> cached_core_version_;

  std::atomic<std::uint64_t> navigation_counter_{0};
  std::mutex navigation_mutex_;
  std::mutex refresh_mutex_;
  std::atomic<bool> tray_update_running_{false};
  std::atomic<bool> refresh_loop_started_{false};
};

// The managed TrayController, or none before (or without) a tray.
std::shared_ptr<TrayController> get_tray_controller_state(ApplicationHandle& app);

// Each carried to the main thread and awaited; a failure is ignored (the next refresh sets it
// again). Texts are made plain one-line texts first (tray_plain_text; the tooltip within the
// tooltip limit, menu items within theirs).
void set_menu_item_text(ApplicationHandle& app, TrayMenuItemHandle& item, std::string_view text);
void set_menu_item_enabled(ApplicationHandle& app, TrayMenuItemHandle& item, bool enabled);
void set_tray_tooltip(ApplicationHandle& app, TrayIconHandle& icon, std::string_view text);

// Work handed off the calling thread.
using TrayWork = std::move_only_function<void()>;

// How the tray's actions and the notification sender move work off the calling thread, and the
// body of the "Check for Updates" worker. Setup registers it (also without a tray, for the
// app menu and the notifications' inbox action); without it those actions do nothing.
struct TrayWorkers {
  // Starts the work on a new unnamed thread; the process ends when no thread can be started.
  std::function<void(TrayWork work)> start_thread;
  // Hands the work to the blocking pool of the asynchronous runtime; the caller does not wait.
  std::function<void(TrayWork work)> post_blocking;
  std::shared_ptr<TrayUpdateCheck> update_check;
};

std::shared_ptr<TrayWorkers> get_tray_workers_state(ApplicationHandle& app);

}  // namespace tavren
