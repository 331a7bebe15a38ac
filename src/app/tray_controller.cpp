/*
 * Guards the tray state that several threads share, and carries changes of the menu items and the
 * icon to the main thread. A new model goes through store_model, which compares it with the one
 * before, replaces that one and hands any notification back to the caller. The free functions look
 * up the shared records in the application's controllers, or make a text plain before it is shown.
 */
#include "app/tray_controller.h"

#include <limits>
#include <utility>

#include "core/application_handle.h"

namespace tavren {

TrayController::TrayController(std::shared_ptr<TrayIconHandle> icon, TrayItems items)
    : icon_(std::move(icon)), items_(std::move(items)) {}

std::optional<NotificationRequest> TrayController::store_model(TrayModel model) {
  std::scoped_lock model_lock(model_mutex_);
  std::optional<NotificationRequest> due;
  {
    std::scoped_lock announcements_lock(announcements_mutex_);
    // Runs before last_model_ is replaced, because the decision needs the previous model; the
    // outer lock keeps another thread from storing a model in between.
    due = decide_tray_notification(announcements_, last_model_, model);
  }
  last_model_ = std::move(model);
  return due;
}

std::optional<TrayModel> TrayController::last_model() const {
  std::scoped_lock lock(model_mutex_);
  return last_model_;
}

std::optional<std::string> TrayController::cached_core_version() const {
  std::scoped_lock lock(version_mutex_);
  return cached_core_version_;
}

void TrayController::set_cached_core_version(std::optional<std::string> version) {
  std::scoped_lock lock(version_mutex_);
  cached_core_version_ = std::move(version);
}

std::uint64_t TrayController::next_navigation_sequence() {
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t current = navigation_counter_.load(std::memory_order_acquire);
  std::uint64_t next = 0;
  do {
    // Stays at the largest value instead of wrapping to 0. A failed exchange reloads current, so
    // next is worked out again from the newer count.
    next = current == largest ? largest : current + 1;
  } while (!navigation_counter_.compare_exchange_weak(current, next, std::memory_order_acq_rel));
  return next;
}

std::shared_ptr<TrayController> get_tray_controller_state(ApplicationHandle& app) {
  return app.controllers().get<TrayController>();
}

void set_menu_item_text(ApplicationHandle& app, TrayMenuItemHandle& item, std::string_view text) {
  const std::string plain = tray_plain_text(text, tray_menu_text_limit);
  app.run_on_main_thread([&] { item.set_text(plain); });
}

void set_menu_item_enabled(ApplicationHandle& app, TrayMenuItemHandle& item, bool enabled) {
  app.run_on_main_thread([&] { item.set_enabled(enabled); });
}

void set_tray_tooltip(ApplicationHandle& app, TrayIconHandle& icon, std::string_view text) {
  const std::string plain = tray_plain_text(text, tray_tooltip_limit);
  app.run_on_main_thread([&] { icon.set_tooltip(plain); });
}

std::shared_ptr<TrayWorkers> get_tray_workers_state(ApplicationHandle& app) {
  return app.controllers().get<TrayWorkers>();
}

}  // namespace tavren
