#pragma once

// The Desktop's own update status as the window and the tray show it, its shared holder, and the
// choice of the Desktop update channel.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "core/core_version.h"

namespace tavren {

class ApplicationHandle;

inline constexpr std::string_view desktop_self_update_event = "desktop-self-update";

enum class DesktopUpdatePhase : std::uint8_t { idle, checking, ready, installing, failed };
inline constexpr std::array<std::string_view, 5> desktop_update_phase_wire_values = {
    "idle", "checking", "ready", "installing", "failed"};
constexpr std::string_view wire_value(DesktopUpdatePhase phase) {
  return desktop_update_phase_wire_values[static_cast<std::size_t>(phase)];
}

struct DesktopUpdateStatus {
  DesktopUpdatePhase phase = DesktopUpdatePhase::idle;
  std::string current_version;                // the running Desktop version
  std::optional<std::string> latest_version;  // what the feed offers, when known
  std::optional<std::string> checked_at;      // end of the last finished check
  std::string message;                        // empty when there is nothing to say
  bool dismissed = false;
  std::optional<std::uint8_t> percent;        // install progress while installing

  bool operator==(const DesktopUpdateStatus&) const = default;
};

// Phase "idle", the given running version, nothing offered, checked or dismissed.
DesktopUpdateStatus make_default_desktop_update_status(std::string_view application_version);

// The seven keys phase, currentVersion, latestVersion, checkedAt, message, dismissed, percent in
// this order, absent values as null, none left out.
nlohmann::ordered_json desktop_update_status_to_json(const DesktopUpdateStatus& status);
// The same as compact JSON text.
std::string serialize_desktop_update_status(const DesktopUpdateStatus& status);

class DesktopUpdateController {
 public:
  explicit DesktopUpdateController(DesktopUpdateStatus initial);
  DesktopUpdateController(const DesktopUpdateController&) = delete;
  DesktopUpdateController& operator=(const DesktopUpdateController&) = delete;

  // A copy taken under the status lock.
  DesktopUpdateStatus read_status() const { return status_.read(); }
  // Replaces the status under the status lock; sends nothing (see publish_desktop_update_status).
  void store_status(DesktopUpdateStatus status) { status_.replace(std::move(status)); }
  // Changes the status in place under the status lock, so that no other publish falls between
  // the read and the store, and gives the status as it then is.
  template <class Change>
  DesktopUpdateStatus change_status(Change&& change) {
    return status_.update([&](DesktopUpdateStatus& status) {
      std::forward<Change>(change)(status);
      return status;
    });
  }

  // The busy flag that one Desktop update check or one Desktop install holds while it runs.
  // Claiming fails at once when it is held; nobody waits on it.
  bool try_claim_busy() {
    bool expected = false;
    return busy_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  void release_busy() { busy_.store(false, std::memory_order_release); }
  bool is_busy() const { return busy_.load(std::memory_order_acquire); }

 private:
  Guarded<DesktopUpdateStatus> status_;
  std::atomic<bool> busy_{false};
};

// The controller the application manages, or null before it is managed.
std::shared_ptr<DesktopUpdateController> get_desktop_update_controller_state(ApplicationHandle& app);

DesktopUpdateStatus read_desktop_update_status(const DesktopUpdateController& controller);

// Stores the status, then (no lock held) sends it to every window as "desktop-self-update" and
// asks the shell to refresh the tray's update item. A failed delivery is ignored.
void publish_desktop_update_status(DesktopUpdateController& controller, ApplicationHandle& app,
                                   DesktopUpdateStatus status);

// Changes the held status in one step under its lock (see DesktopUpdateController::change_status),
// then sends the result as publish_desktop_update_status does, and gives it.
DesktopUpdateStatus publish_desktop_update_change(DesktopUpdateController& controller, ApplicationHandle& app,
                                                  const std::function<void(DesktopUpdateStatus&)>& change);

enum class DesktopUpdateChannel : std::uint8_t { beta, stable };
// "beta" or "stable": the channel's text on the wire and in the update feed's query.
std::string_view desktop_update_channel_name(DesktopUpdateChannel channel);

// A Desktop version text: Unicode white space trimmed at both ends, every leading "v" removed,
// then a strict semantic version (major.minor.patch, optional pre-release and build metadata).
std::optional<SemanticVersion> parse_desktop_version(std::string_view text);

// Stable when the application version reads as a Desktop version without a pre-release part;
// beta when it has one or does not read.
DesktopUpdateChannel choose_default_desktop_channel(std::string_view application_version);

// Exactly "beta" or exactly "stable" (case-sensitive); any other text gives the default channel
// of the application version.
DesktopUpdateChannel parse_desktop_update_channel(std::string_view text, std::string_view application_version);

}  // namespace tavren
