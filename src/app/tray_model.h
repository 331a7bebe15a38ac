#pragma once

// What the tray shows, worked out from the Core's state without a tray: the status line and its
// severity, the summary line, the tooltip, the approval entries, the labels of the approval and
// update items, and which desktop notification a refresh is due. The tray in src/shell only puts
// these texts on screen.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model.h"

namespace tavren {

// The severity of the status line; the order is compared.
enum class TrayStatusKind : std::uint8_t { protected_, setup, attention, unavailable, update_required };

// A pending approval the tray knows by its id and creation time (Unix milliseconds, UTC).
struct TrayApprovalEntry {
  std::string id;
  std::int64_t created_at_ms = 0;
  bool operator==(const TrayApprovalEntry&) const = default;
};

// What one tray refresh shows.
struct TrayModel {
  std::string status_text;   // also the text of the "status" item
  std::string summary_text;  // the text of the "summary" item
  std::string title;         // "Orvel Tavren — " and the status text: the tooltip
  std::vector<TrayApprovalEntry> entries;  // of the first 20 pending approvals, those with a readable time
  std::uint64_t pending = 0;
  bool usable = false;  // the Core answered with "ready", "attention_required" or "setup_required"
  TrayStatusKind kind = TrayStatusKind::unavailable;
  bool operator==(const TrayModel&) const = default;
};

inline constexpr std::string_view tray_title_prefix = "Orvel Tavren — ";
// How many pending approvals one refresh looks at.
inline constexpr std::size_t tray_examined_approvals = 20;

// The model of a Core bootstrap (or merged status read).
TrayModel build_tray_model(const CoreBootstrap& bootstrap);
// The model shown when no usable Core answered: "Core update required" with `update_required`,
// else "Local protection state is unknown".
TrayModel make_core_unknown_tray_model(bool update_required);

// The parts of the model, as build_tray_model words them.
std::string tray_tools_text(const std::vector<ProtectedApp>& apps);
std::string tray_cloud_text(const CloudSummary& cloud);

// The text of the route-inbox item for a model: "Review approvals", "Review 1 pending approval",
// "Review {} pending approvals", or "Review approvals (count unavailable)" when not usable.
std::string route_inbox_label(const TrayModel& model);

// The label and enabled state of the update item for the Desktop update phase.
struct TrayUpdateLabel {
  std::string_view label;
  bool enabled = true;
  bool operator==(const TrayUpdateLabel&) const = default;
};
TrayUpdateLabel choose_tray_update_label(bool core_update_available, std::string_view desktop_update_phase);

// True when both texts read as Core versions and `latest` is the greater (build metadata ordered
// after the pre-release, so a post release is newer than its release).
bool is_newer_version(std::optional<std::string_view> current, std::optional<std::string_view> latest);

// The longest tray texts, in UTF-16 code units as the platforms count them: the tooltip (the
// Windows limit is 128 with the terminator) and a menu item.
inline constexpr std::size_t tray_tooltip_limit = 127;
inline constexpr std::size_t tray_menu_text_limit = 200;

// A text fit for one tray line: read as UTF-8 (bad bytes become U+FFFD), every run of control
// characters (C0, DEL, C1) and line or paragraph separators becomes one space, and a text longer
// than `limit` UTF-16 code units is cut at a character boundary and ends with "…" within the
// limit. No character is given a meaning of its own here: the tray shows the result as plain
// text.
std::string tray_plain_text(std::string_view text, std::size_t limit);

// A desktop notification the tray decided to send.
struct NotificationRequest {
  std::string title;
  std::string body;
  bool inbox_action = false;  // carries the "Open inbox" action
  bool operator==(const NotificationRequest&) const = default;
};
// A notification without the inbox action.
NotificationRequest build_notification_request(std::string_view title, std::string_view body);

// How many announced approvals are remembered by id.
inline constexpr std::size_t announced_approvals_limit = 256;

// The approvals the tray has announced: a queue of the latest 256 (id, time), oldest first, the
// watermark (the latest time among those that slid out), and whether the first usable refresh
// has been seen. Not thread-safe: its owner locks it.
class ApprovalAnnouncements {
 public:
  // Takes in the entries of a usable model; true when the decision notification is due: on the
  // first usable refresh with pending approvals, or when an entry with an id of 1 to 256 bytes is
  // neither queued nor at or before the watermark.
  bool take(const TrayModel& model);

  const std::deque<TrayApprovalEntry>& queue() const { return queue_; }
  std::optional<std::int64_t> watermark() const { return watermark_; }
  bool baseline_taken() const { return baseline_taken_; }

 private:
  bool is_known(const TrayApprovalEntry& entry) const;

  bool baseline_taken_ = false;
  std::deque<TrayApprovalEntry> queue_;
  std::optional<std::int64_t> watermark_;
};

// The notification a refresh is due, given the announcements (advanced by a usable model) and
// the model applied before it: "Orvel Tavren needs a decision" with the inbox action for a new
// approval; else "Orvel Tavren needs attention" when the kind rose into attention or above.
std::optional<NotificationRequest> decide_tray_notification(ApprovalAnnouncements& announcements,
                                                             const std::optional<TrayModel>& last,
                                                             const TrayModel& model);

}  // namespace tavren
