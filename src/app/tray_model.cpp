/*
 * Turns a Core bootstrap into the tray's texts and decides which notification a new model is due.
 * build_tray_model works out the pending count first, since the status line, the summary and the
 * model all use that one number. The finished model is then read by route_inbox_label for the
 * inbox item and by decide_tray_notification, which compares it with the previous model and the
 * approvals announced so far. ApprovalAnnouncements is the only state kept between calls here; the
 * other functions work from their arguments and constants.
 */
#include "app/tray_model.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/ascii.h"
#include "base/unicode_text.h"
#include "base/utf8.h"
#include "core/core_version.h"
#include "core/rfc3339.h"

namespace tavren {
namespace {

constexpr std::string_view setup_text = "Finish protection setup";
constexpr std::string_view unavailable_text = "Local protection is unavailable";
constexpr std::string_view update_required_text = "Core update required";
constexpr std::string_view protected_text = "Protected";
constexpr std::string_view needs_attention_text = "Protection needs attention";
constexpr std::string_view one_approval_text = "1 approval needs review";
constexpr std::string_view approvals_text_suffix = " approvals need review";
constexpr std::string_view unknown_state_text = "Local protection state is unknown";
constexpr std::string_view unknown_summary_text = "Cloud state could not be checked · local protection state is unknown";

constexpr std::string_view no_tools_text = "No protected tools detected";
constexpr std::string_view tools_text_suffix = " tools protected";
constexpr std::string_view protected_word = "protected";

constexpr std::string_view separator = " · ";
constexpr std::string_view cloud_attention_text = "Cloud needs attention";
constexpr std::string_view cloud_pairing_text = "Cloud pairing pending";
constexpr std::string_view cloud_not_connected_text = "Cloud not connected";
constexpr std::string_view cloud_unchecked_text = "Cloud state could not be checked";
constexpr std::string_view cloud_received_prefix = "Cloud connected · received ";
constexpr std::string_view unknown_word = "unknown";
constexpr std::string_view applied_prefix = "applied ";
constexpr std::string_view acknowledged_prefix = "acknowledged at ";
constexpr std::string_view applied_unknown_text = "applied unknown";
constexpr std::string_view sync_error_prefix = "error ";
constexpr std::string_view rollout_unknown_text = "Policy rollout unknown";

struct RolloutLabel {
  std::string_view state;
  std::string_view label;
};
constexpr std::array<RolloutLabel, 10> rollout_labels = {{
    {"draft", "Policy draft"},
    {"stale", "Policy stale"},
    {"paused", "Policy paused"},
    {"pending", "Policy pending"},
    {"rejected", "Policy rejected"},
    {"simulated", "Policy simulated"},
    {"enforced", "Policy enforcement requested"},
    {"enforcing", "Policy enforcement requested"},
    {"pending_approval", "Policy pending approval"},
    {"rollback_available", "Policy rollback available"},
}};

constexpr std::string_view pending_suffix = " pending";
constexpr std::string_view blocked_today_suffix = " blocked today";
constexpr std::string_view last_checked_prefix = " · last checked ";
constexpr std::string_view no_observation_text = " · observation time unavailable";

constexpr std::string_view review_approvals_text = "Review approvals";
constexpr std::string_view review_one_text = "Review 1 pending approval";
constexpr std::string_view review_prefix = "Review ";
constexpr std::string_view review_suffix = " pending approvals";
constexpr std::string_view review_unavailable_text = "Review approvals (count unavailable)";

constexpr std::string_view updating_label = "Updating Orvel Tavren…";
constexpr std::string_view checking_label = "Checking for updates…";
constexpr std::string_view restart_label = "Restart to update Orvel Tavren";
constexpr std::string_view update_label = "Update Orvel Tavren";
constexpr std::string_view check_label = "Check for Updates…";

constexpr std::string_view decision_title = "Orvel Tavren needs a decision";
constexpr std::string_view decision_body = "An approval request is waiting in your local inbox.";
constexpr std::string_view attention_title = "Orvel Tavren needs attention";
constexpr std::string_view attention_body = "Open Orvel Tavren to inspect local protection.";

constexpr std::string_view ellipsis = "…";
constexpr std::size_t announced_id_limit_bytes = 256;

std::string joined(std::string_view first, std::string_view second) {
  std::string text(first);
  text += second;
  return text;
}

struct StatusLine {
  std::string text;
  TrayStatusKind kind;
};

// The first matching rule wins. The three early statuses and a protection that isn't configured
// hide the approvals, and pending approvals in turn hide the protection state. So ready, protected
// and a running daemon with 0 pending reads "Protected", while the same with 3 pending reads "3
// approvals need review".
StatusLine status_line(const CoreBootstrap& bootstrap, std::uint64_t pending) {
  switch (bootstrap.status) {
    case RuntimeStatus::setup_required: return {std::string(setup_text), TrayStatusKind::setup};
    case RuntimeStatus::runtime_unavailable: return {std::string(unavailable_text), TrayStatusKind::unavailable};
    case RuntimeStatus::incompatible: return {std::string(update_required_text), TrayStatusKind::update_required};
    case RuntimeStatus::ready:
    case RuntimeStatus::attention_required: break;
  }
  if (bootstrap.protection.state == ProtectionState::not_configured) return {std::string(setup_text), TrayStatusKind::setup};
  const bool ready_and_protected =
      bootstrap.status == RuntimeStatus::ready && bootstrap.protection.state == ProtectionState::protected_;
  if (pending == 0 && ready_and_protected) {
    if (bootstrap.daemon.running) return {std::string(protected_text), TrayStatusKind::protected_};
    return {std::string(needs_attention_text), TrayStatusKind::attention};
  }
  if (pending == 1) return {std::string(one_approval_text), TrayStatusKind::attention};
  if (pending >= 2) return {joined(std::to_string(pending), approvals_text_suffix), TrayStatusKind::attention};
  return {std::string(needs_attention_text), TrayStatusKind::attention};
}

std::string_view rollout_label(std::string_view state) {
  for (const auto& entry : rollout_labels) {
    if (entry.state == state) return entry.label;
  }
  return rollout_unknown_text;
}

// Builds "Cloud connected · received 7 · applied 6" from bundle 7 and revision 6, then adds the
// rollout and the sync error where present. A revision that is empty or literally "unknown" counts
// as missing, so the acknowledgement time gets its chance before "applied unknown" is shown.
std::string connected_cloud_text(const CloudSummary& cloud) {
  const auto& bundle = cloud.policy_bundle_version;
  std::string text = joined(cloud_received_prefix, bundle && !bundle->empty() ? std::string_view(*bundle) : unknown_word);
  text += separator;
  const auto& revision = cloud.applied_revision;
  if (revision && !revision->empty() && *revision != unknown_word) {
    text += joined(applied_prefix, *revision);
  } else if (cloud.policy_last_ack_at) {
    text += joined(acknowledged_prefix, *cloud.policy_last_ack_at);
  } else {
    text += applied_unknown_text;
  }
  if (const auto& rollout = cloud.policy_rollout_state; rollout && !rollout->empty()) {
    text += separator;
    text += rollout_label(*rollout);
  }
  if (cloud.policy_sync_error) {
    text += separator;
    text += joined(sync_error_prefix, *cloud.policy_sync_error);
  }
  return text;
}

// Pending approvals take the place of today's blocked count, so the two never appear together: 2
// pending and 5 blocked give "2 pending · 3/4 tools protected", followed by the cloud text and the
// observation time.
std::string summary_text(const CoreBootstrap& bootstrap, std::uint64_t pending, const std::string& tools,
                         const std::string& cloud) {
  std::string text;
  if (pending > 0) {
    text = std::to_string(pending) + std::string(pending_suffix) + std::string(separator) + tools;
  } else if (bootstrap.receipts.blocked_today == 0) {
    text = tools;
  } else {
    text = tools + std::string(separator) + std::to_string(bootstrap.receipts.blocked_today) +
           std::string(blocked_today_suffix);
  }
  text += separator;
  text += cloud;
  if (bootstrap.observed_at) {
    text += last_checked_prefix;
    text += *bootstrap.observed_at;
  } else {
    text += no_observation_text;
  }
  return text;
}

std::optional<std::int64_t> unix_milliseconds(std::string_view rfc3339) {
  const auto time = parse_rfc3339(rfc3339);
  if (!time) return std::nullopt;
  // Integer division drops the remainder: a fraction count of 123,999,999 adds 123.
  return static_cast<std::int64_t>(time->seconds.time_since_epoch().count()) * 1000 +
         static_cast<std::int64_t>(time->fraction.count() / 1'000'000);
}

// The cap applies to the requests looked at, not to the entries kept, so requests with an
// unreadable creation time use up places. They still count as pending, because build_tray_model
// takes that number from the full list.
std::vector<TrayApprovalEntry> approval_entries(const std::vector<ApprovalRequest>& pending) {
  std::vector<TrayApprovalEntry> entries;
  const std::size_t examined = std::min(pending.size(), tray_examined_approvals);
  for (std::size_t index = 0; index < examined; ++index) {
    if (auto created = unix_milliseconds(pending[index].created_at)) entries.push_back({pending[index].id, *created});
  }
  return entries;
}

bool is_line_breaking(char32_t character) {
  return character < 0x20 || character == 0x7F || (character >= 0x80 && character <= 0x9F) || character == 0x2028 ||
         character == 0x2029;
}

std::size_t utf16_units(char32_t character) { return character >= 0x10000 ? 2 : 1; }

}  // namespace

TrayModel build_tray_model(const CoreBootstrap& bootstrap) {
  // The list and the counter can disagree; the larger wins, so 2 listed requests and a count of 5
  // give 5.
  const std::uint64_t pending =
      std::max<std::uint64_t>(bootstrap.pending_approvals.size(), bootstrap.approvals.pending);
  StatusLine status = status_line(bootstrap, pending);
  TrayModel model;
  model.summary_text = summary_text(bootstrap, pending, tray_tools_text(bootstrap.apps), tray_cloud_text(bootstrap.cloud));
  // Must come before the next line, which moves the text out of status.
  model.title = joined(tray_title_prefix, status.text);
  model.status_text = std::move(status.text);
  model.entries = approval_entries(bootstrap.pending_approvals);
  model.pending = pending;
  // An incompatible or unavailable Core leaves the model unusable, which hides the count in the
  // inbox label and keeps the announcements untouched.
  model.usable = bootstrap.status == RuntimeStatus::ready || bootstrap.status == RuntimeStatus::attention_required ||
                 bootstrap.status == RuntimeStatus::setup_required;
  model.kind = status.kind;
  return model;
}

TrayModel make_core_unknown_tray_model(bool update_required) {
  TrayModel model;
  model.status_text = std::string(update_required ? update_required_text : unknown_state_text);
  model.summary_text = std::string(unknown_summary_text);
  model.title = joined(tray_title_prefix, model.status_text);
  model.kind = update_required ? TrayStatusKind::update_required : TrayStatusKind::unavailable;
  return model;
}

// An app that isn't detected counts in neither number. With 4 apps, 3 of them detected and 2 of
// those protected, the text is "2/3 tools protected".
std::string tray_tools_text(const std::vector<ProtectedApp>& apps) {
  std::size_t detected = 0;
  std::size_t protected_count = 0;
  for (const auto& app : apps) {
    if (!app.detected) continue;
    ++detected;
    if (equals_ignoring_ascii_case(app.protection, protected_word)) ++protected_count;
  }
  if (detected == 0) return std::string(no_tools_text);
  return std::to_string(protected_count) + "/" + std::to_string(detected) + std::string(tools_text_suffix);
}

std::string tray_cloud_text(const CloudSummary& cloud) {
  if (cloud.status == "error") {
    return is_blank(cloud.detail) ? std::string(cloud_attention_text) : cloud.detail;
  }
  if (cloud.status == "syncing") return std::string(cloud_pairing_text);
  if (cloud.status == "not_connected") return std::string(cloud_not_connected_text);
  if (cloud.status == "connected") return connected_cloud_text(cloud);
  return std::string(cloud_unchecked_text);
}

std::string route_inbox_label(const TrayModel& model) {
  if (!model.usable) return std::string(review_unavailable_text);
  if (model.pending == 0) return std::string(review_approvals_text);
  if (model.pending == 1) return std::string(review_one_text);
  return std::string(review_prefix) + std::to_string(model.pending) + std::string(review_suffix);
}

// A desktop phase named here outranks the Core update; any other phase, an empty one included,
// leaves the choice to core_update_available.
TrayUpdateLabel choose_tray_update_label(bool core_update_available, std::string_view desktop_update_phase) {
  if (desktop_update_phase == "installing") return {updating_label, false};
  if (desktop_update_phase == "checking") return {checking_label, false};
  if (desktop_update_phase == "ready") return {restart_label, true};
  return {core_update_available ? update_label : check_label, true};
}

// A version that is missing or can't be parsed gives false, as do equal versions, so doubt counts
// as not newer.
bool is_newer_version(std::optional<std::string_view> current, std::optional<std::string_view> latest) {
  if (!current || !latest) return false;
  const auto current_version = parse_core_version(*current);
  const auto latest_version = parse_core_version(*latest);
  return current_version && latest_version && *latest_version > *current_version;
}

std::string tray_plain_text(std::string_view text, std::size_t limit) {
  const std::string decoded = decode_utf8_lossy(text);
  const std::string_view bytes = decoded;
  // One line: each run of breaking characters becomes one space.
  std::string line;
  line.reserve(decoded.size());
  bool in_break = false;
  for (std::size_t position = 0; position < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, position);
    const char32_t character = utf8_code_point(bytes, position, length);
    if (is_line_breaking(character)) {
      // "a\r\nb" becomes "a b". Ordinary spaces are copied as they are and end a run, so they
      // aren't merged with the space added here.
      if (!in_break) line += ' ';
      in_break = true;
    } else {
      line.append(bytes.substr(position, length));
      in_break = false;
    }
    position += length;
  }
  // Cut to the limit, the ellipsis included.
  std::size_t units = 0;
  // The longest prefix, in bytes, that still leaves one unit for the ellipsis. With limit 5,
  // "abcdef" passes the limit at f and is cut back to "abcd…", while "abcde" fits and stays whole.
  // It moves by whole characters, so a surrogate pair is never split.
  std::size_t fits_with_ellipsis = 0;
  for (std::size_t position = 0; position < line.size();) {
    const std::string_view view = line;
    const std::size_t length = utf8_sequence_length(view, position);
    units += utf16_units(utf8_code_point(view, position, length));
    if (units > limit) {
      std::string cut = line.substr(0, fits_with_ellipsis);
      cut += ellipsis;
      return cut;
    }
    position += length;
    if (units + 1 <= limit) fits_with_ellipsis = position;
  }
  return line;
}

NotificationRequest build_notification_request(std::string_view title, std::string_view body) {
  return {std::string(title), std::string(body), false};
}

bool ApprovalAnnouncements::is_known(const TrayApprovalEntry& entry) const {
  // Approvals dropped from the queue are remembered by time alone, so whatever was created at or
  // before the watermark counts as known, even under an id not seen before.
  if (watermark_ && entry.created_at_ms <= *watermark_) return true;
  return std::any_of(queue_.begin(), queue_.end(), [&](const TrayApprovalEntry& queued) { return queued.id == entry.id; });
}

// The first model taken announces any pending approval, even when no entry could be dated. Later
// models announce just for entries not known yet: a pending count that rises from 1 to 3 without a
// new entry stays silent.
bool ApprovalAnnouncements::take(const TrayModel& model) {
  const bool first = !baseline_taken_;
  baseline_taken_ = true;
  bool announce = model.pending > 0 && first;
  for (const auto& entry : model.entries) {
    if (entry.id.empty() || entry.id.size() > announced_id_limit_bytes || is_known(entry)) continue;
    // The loop runs on after the first new entry, so that the others are recorded too and don't
    // cause another notification with the next model.
    queue_.push_back(entry);
    if (queue_.size() > announced_approvals_limit) {
      const std::int64_t removed = queue_.front().created_at_ms;
      queue_.pop_front();
      // Entries leave in order of arrival, not of creation, so the maximum keeps the watermark
      // from moving back: after 100, removing an entry from time 90 leaves it at 100.
      watermark_ = watermark_ ? std::max(*watermark_, removed) : removed;
    }
    announce = true;
  }
  return announce;
}

// At most one notification comes back, and approvals go first. If a new approval and a worse kind
// arrive in one model, only the decision request is given; a next model of the same kind brings no
// attention notice, as store_model has kept this one as the last.
std::optional<NotificationRequest> decide_tray_notification(ApprovalAnnouncements& announcements,
                                                             const std::optional<TrayModel>& last,
                                                             const TrayModel& model) {
  // The order matters: an unusable model must not reach take, which would use up the baseline of
  // the first model.
  if (model.usable && announcements.take(model)) {
    NotificationRequest request = build_notification_request(decision_title, decision_body);
    request.inbox_action = true;
    return request;
  }
  const bool worse_kind = model.kind >= TrayStatusKind::attention;
  // Without a previous model there is nothing to have worsened from. The comparison uses the order
  // of TrayStatusKind's enumerators as severity, so moving one changes when this fires.
  if (last && worse_kind && model.kind > last->kind) return build_notification_request(attention_title, attention_body);
  return std::nullopt;
}

}  // namespace tavren
