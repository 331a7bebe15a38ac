/*
 * Builds the DesktopSnapshot shown to the user and writes it as compact JSON. A snapshot starts
 * either from a CoreBootstrap, whose parts are moved in and whose missing texts get defaults, or
 * from a message alone when there is no Core state to show; the incompatible form is the latter
 * with a few fields replaced. Most enums become wire text while the snapshot is built, so the JSON
 * step largely copies fields. Apart from that, a bootstrap can be reduced to a PolicyObservation,
 * which reports states and whether policy evidence exists, without the policy values themselves.
 */
#include "core/desktop_snapshot.h"

#include "base/unicode_text.h"
#include "core/core_error.h"

namespace tavren {
namespace {

using Json = nlohmann::ordered_json;

// This and the next text stand in for an empty message or protection detail in
// snapshot_from_bootstrap.
constexpr std::string_view loaded_message = "Orvel Tavren local state loaded.";
constexpr std::string_view no_protection_detail = "Orvel Tavren Core returned no protection detail.";
constexpr std::string_view unavailable_protection_detail =
    "Protection state is unavailable. No protected claim is being made.";
// Used for a blank cloud detail when the state is not_connected; in every other state the next
// text is used.
constexpr std::string_view cloud_optional_detail = "Cloud is optional. Local protection remains available without it.";
constexpr std::string_view cloud_unchecked_detail = "Cloud state could not be checked.";
// Replaces the runtime-unavailable status in incompatible_snapshot.
constexpr std::string_view incompatible_status = "incompatible";
constexpr std::string_view default_update_status = "idle";
constexpr std::string_view default_update_message = "Core alpha updates are checked automatically.";
// The two answers a PolicyObservation can give about evidence.
constexpr std::string_view evidence_reported = "reported";
constexpr std::string_view evidence_unknown = "unknown";

// Writes null for an absent text, so the key is still there for the reader. Fields that should
// vanish instead are tested by their writers.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::string now_rfc3339() { return format_rfc3339_utc(std::chrono::system_clock::now()); }

// Works on its own copy, so the caller can move its summary in. A status that matches no known
// wire value comes out as the one for CloudState::unknown.
CloudSummary cloud_for_display(CloudSummary cloud) {
  const CloudState state = cloud_state_of(cloud.status);
  cloud.status = std::string(wire_value(state));
  // Blank, not just empty, counts as missing here, so a detail of spaces is replaced as well.
  if (is_blank(cloud.detail)) {
    cloud.detail = std::string(state == CloudState::not_connected ? cloud_optional_detail : cloud_unchecked_detail);
  }
  // Blank texts become absent, which decides the JSON: a blank workspace name is written as null,
  // and a blank policy text loses its key.
  for (auto* text : {&cloud.workspace_name, &cloud.last_sync_at, &cloud.policy_bundle_version,
                     &cloud.policy_bundle_hash, &cloud.policy_rollout_state, &cloud.policy_sync_error,
                     &cloud.policy_last_ack_at, &cloud.applied_revision}) {
    *text = trim_optional_text(std::move(*text));
  }
  return cloud;
}

// ordered_json keeps the order of insertion, so the order of these assignments is the order of the
// keys in the output. The same holds for the other writers.
Json protected_app_to_json(const ProtectedApp& app) {
  Json object = Json::object();
  object["id"] = app.id;
  object["name"] = app.name;
  object["kind"] = app.kind;
  object["detected"] = app.detected;
  object["protection"] = app.protection;
  object["version"] = optional_text(app.version);
  object["lastVerifiedAt"] = optional_text(app.last_verified_at);
  object["detail"] = app.detail;
  return object;
}

// Risk and scope are still enums in the request and become wire text here, unlike the statuses,
// which are already text in the snapshot.
Json approval_request_to_json(const ApprovalRequest& request) {
  Json object = Json::object();
  object["id"] = request.id;
  object["harness"] = request.harness;
  object["title"] = request.title;
  object["summary"] = request.summary;
  object["risk"] = wire_value(request.risk);
  object["createdAt"] = request.created_at;
  object["scope"] = wire_value(request.scope);
  return object;
}

Json receipt_item_to_json(const ReceiptItem& item) {
  Json object = Json::object();
  object["id"] = item.id;
  object["decision"] = item.decision;
  object["harness"] = item.harness;
  object["title"] = item.title;
  object["summary"] = item.summary;
  object["createdAt"] = item.created_at;
  object["verified"] = item.verified;
  return object;
}

// Calls write once for each item and keeps the vector's order. An empty vector gives [], not null.
template <class Item, class Write>
Json list_to_json(const std::vector<Item>& items, Write write) {
  Json array = Json::array();
  for (const Item& item : items) array.push_back(write(item));
  return array;
}

Json write_apps_field(const DesktopSnapshot& snapshot) { return list_to_json(snapshot.apps, protected_app_to_json); }

// The counts are written even when zero, and oldestPendingAt is null when there is no such time.
Json write_approvals_field(const DesktopSnapshot& snapshot) {
  Json object = Json::object();
  object["pending"] = snapshot.approvals.pending;
  object["resolvedToday"] = snapshot.approvals.resolved_today;
  object["oldestPendingAt"] = optional_text(snapshot.approvals.oldest_pending_at);
  return object;
}

Json write_pending_approvals_field(const DesktopSnapshot& snapshot) {
  return list_to_json(snapshot.pending_approvals, approval_request_to_json);
}

Json write_receipts_field(const DesktopSnapshot& snapshot) {
  Json object = Json::object();
  object["total"] = snapshot.receipts.total;
  object["blockedToday"] = snapshot.receipts.blocked_today;
  object["approvedToday"] = snapshot.receipts.approved_today;
  object["latestAt"] = optional_text(snapshot.receipts.latest_at);
  return object;
}

Json write_recent_receipts_field(const DesktopSnapshot& snapshot) {
  return list_to_json(snapshot.recent_receipts, receipt_item_to_json);
}

// Expects a summary that has already been prepared, since nothing is trimmed or defaulted here.
Json write_cloud_field(const DesktopSnapshot& snapshot) {
  const CloudSummary& cloud = snapshot.cloud;
  Json object = Json::object();
  object["status"] = cloud.status;
  object["workspaceName"] = optional_text(cloud.workspace_name);
  object["lastSyncAt"] = optional_text(cloud.last_sync_at);
  object["detail"] = cloud.detail;
  // The policy texts are left out when absent.
  const std::pair<const char*, const std::optional<std::string>*> policy_texts[] = {
      {"policyBundleVersion", &cloud.policy_bundle_version}, {"policyBundleHash", &cloud.policy_bundle_hash},
      {"policyRolloutState", &cloud.policy_rollout_state},   {"policySyncError", &cloud.policy_sync_error},
      {"policyLastAckAt", &cloud.policy_last_ack_at},        {"appliedRevision", &cloud.applied_revision},
  };
  // The table holds pointers to optionals inside the snapshot: the first star reaches the optional
  // and the second its text. With just policyBundleHash set, the other five keys do not appear.
  for (const auto& [key, text] : policy_texts) {
    if (*text) object[key] = **text;
  }
  return object;
}

Json write_preferences_field(const DesktopSnapshot& snapshot) { return desktop_preferences_to_json(snapshot.preferences); }

Json write_core_update_field(const DesktopSnapshot& snapshot) { return core_update_status_to_json(snapshot.core_update); }

// An indent of -1 puts everything on one line without extra spaces. With the library's default
// handler, dump would throw on invalid UTF-8.
std::string dump_compact(const Json& json) {
  // Texts that are not valid UTF-8 are written with replacement characters rather than failing.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// The position in cloud_state_wire_values is cast to the enum, so the table must list its texts in
// the order of the enumerators' values. The match is exact: other letter case or surrounding
// spaces give unknown.
CloudState cloud_state_of(std::string_view status) {
  for (std::size_t code = 0; code < cloud_state_wire_values.size(); ++code) {
    if (cloud_state_wire_values[code] == status) return static_cast<CloudState>(code);
  }
  return CloudState::unknown;
}

// Sets the status and message and leaves the other members at their defaults.
CoreUpdateStatus make_default_core_update_status() {
  CoreUpdateStatus status;
  status.status = std::string(default_update_status);
  status.message = std::string(default_update_message);
  return status;
}

// Shared by the stand-alone status text and the coreUpdate field of a snapshot, so a changed key
// shows up in both.
Json core_update_status_to_json(const CoreUpdateStatus& status) {
  Json object = Json::object();
  object["status"] = status.status;
  object["message"] = status.message;
  object["currentVersion"] = optional_text(status.current_version);
  object["latestVersion"] = optional_text(status.latest_version);
  object["lastCheckedAt"] = optional_text(status.last_checked_at);
  object["lastUpdatedAt"] = optional_text(status.last_updated_at);
  return object;
}

std::string serialize_core_update_status(const CoreUpdateStatus& status) {
  return dump_compact(core_update_status_to_json(status));
}

// Takes the bootstrap by value and empties it piece by piece, so a field must not be read again
// after its move. The preferences are copied.
DesktopSnapshot snapshot_from_bootstrap(CoreBootstrap bootstrap, const DesktopPreferences& preferences) {
  DesktopSnapshot snapshot;
  snapshot.schema = std::string(desktop_snapshot_schema);
  snapshot.status = std::string(wire_value(bootstrap.status));
  snapshot.core_version = std::move(bootstrap.core_version);
  snapshot.runtime_source = std::string(wire_value(bootstrap.runtime_source));
  // Just an empty message is replaced; one made of spaces is kept, unlike a blank cloud detail.
  snapshot.message = bootstrap.message.empty() ? std::string(loaded_message) : std::move(bootstrap.message);
  // Without an observation time from the Core, the moment of building is used, so checked_at
  // always gets a value.
  snapshot.checked_at = bootstrap.observed_at ? std::move(*bootstrap.observed_at) : now_rfc3339();
  snapshot.daemon_running = bootstrap.daemon.running;
  snapshot.protection = std::string(wire_value(bootstrap.protection.state));
  snapshot.protection_detail = bootstrap.protection.detail.empty() ? std::string(no_protection_detail)
                                                                   : std::move(bootstrap.protection.detail);
  snapshot.apps = std::move(bootstrap.apps);
  snapshot.approvals = std::move(bootstrap.approvals);
  snapshot.pending_approvals = std::move(bootstrap.pending_approvals);
  snapshot.receipts = std::move(bootstrap.receipts);
  snapshot.recent_receipts = std::move(bootstrap.recent_receipts);
  // The cloud summary is the one part that is cleaned up on its way in.
  snapshot.cloud = cloud_for_display(std::move(bootstrap.cloud));
  snapshot.preferences = preferences;
  snapshot.supported_core_range = std::string(supported_core_range_text);
  // Nothing in the bootstrap is read for the update status, so a caller that has a real one must
  // set it afterwards.
  snapshot.core_update = make_default_core_update_status();
  snapshot.dashboard_session_url = std::move(bootstrap.dashboard.session_url);
  return snapshot;
}

// For when no Core state could be read: the daemon counts as not running and protection as
// unknown, so no protection is claimed. The core version, lists, counts and session URL are not
// set here. The message is taken as it is, even when empty.
DesktopSnapshot unavailable_snapshot(std::string message, const DesktopPreferences& preferences) {
  DesktopSnapshot snapshot;
  snapshot.schema = std::string(desktop_snapshot_schema);
  snapshot.status = std::string(wire_value(RuntimeStatus::runtime_unavailable));
  snapshot.runtime_source = std::string(wire_value(RuntimeSource::unresolved));
  snapshot.message = std::move(message);
  snapshot.checked_at = now_rfc3339();
  snapshot.daemon_running = false;
  snapshot.protection = std::string(wire_value(ProtectionState::unknown));
  snapshot.protection_detail = std::string(unavailable_protection_detail);
  snapshot.cloud = make_default_cloud_summary();
  snapshot.preferences = preferences;
  snapshot.supported_core_range = std::string(supported_core_range_text);
  snapshot.core_update = make_default_core_update_status();
  return snapshot;
}

DesktopSnapshot unavailable_snapshot_from_text(std::string_view message, const DesktopPreferences& preferences) {
  return unavailable_snapshot(std::string(message), preferences);
}

// Starts from the unavailable snapshot and then overwrites three fields, so that call must come
// first. Protection stays unknown and the runtime source unresolved even though a version may be
// known. The caller's update status takes the place of the default one.
DesktopSnapshot incompatible_snapshot(std::string_view message, std::optional<std::string> version,
                                      const DesktopPreferences& preferences, CoreUpdateStatus core_update) {
  DesktopSnapshot snapshot = unavailable_snapshot_from_text(message, preferences);
  snapshot.status = std::string(incompatible_status);
  snapshot.core_version = std::move(version);
  snapshot.core_update = std::move(core_update);
  return snapshot;
}

Json desktop_snapshot_to_json(const DesktopSnapshot& snapshot) {
  Json object = Json::object();
  object["schema"] = snapshot.schema;
  object["status"] = snapshot.status;
  object["coreVersion"] = optional_text(snapshot.core_version);
  object["runtimeSource"] = snapshot.runtime_source;
  object["message"] = snapshot.message;
  object["checkedAt"] = snapshot.checked_at;
  object["daemonRunning"] = snapshot.daemon_running;
  object["protection"] = snapshot.protection;
  object["protectionDetail"] = snapshot.protection_detail;
  object["apps"] = write_apps_field(snapshot);
  object["approvals"] = write_approvals_field(snapshot);
  object["pendingApprovals"] = write_pending_approvals_field(snapshot);
  object["receipts"] = write_receipts_field(snapshot);
  object["recentReceipts"] = write_recent_receipts_field(snapshot);
  object["cloud"] = write_cloud_field(snapshot);
  object["preferences"] = write_preferences_field(snapshot);
  object["supportedCoreRange"] = snapshot.supported_core_range;
  object["coreUpdate"] = write_core_update_field(snapshot);
  // This key is left out when there is no URL, whereas an absent coreVersion is written as null.
  if (snapshot.dashboard_session_url) object["dashboardSessionUrl"] = *snapshot.dashboard_session_url;
  return object;
}

std::string serialize_desktop_snapshot(const DesktopSnapshot& snapshot) {
  return dump_compact(desktop_snapshot_to_json(snapshot));
}

// The time comes from the caller, so the sample age depends on the arguments and not on the clock.
std::optional<PolicyObservation> summarize_policy_observation(const CoreBootstrap& bootstrap,
                                                              std::chrono::system_clock::time_point now) {
  // The schema must match exactly, as the fields below are reported under that contract version.
  if (bootstrap.schema != core_bootstrap_schema) return std::nullopt;

  PolicyObservation observation;
  observation.contract_version = std::string(core_bootstrap_schema);
  if (bootstrap.observed_at) {
    // A time that does not parse is treated like a missing one: the age stays unset, and with it
    // both evidence answers stay unknown.
    if (const auto observed = parse_rfc3339(*bootstrap.observed_at)) {
      const auto age = whole_seconds_between(*observed, utc_time(now));
      // A negative age, as from clocks that disagree, is left unset. Cast to unsigned, -5 would
      // become 18446744073709551611. An age of 0 is valid.
      if (age.count() >= 0) observation.sample_age_seconds = static_cast<std::uint64_t>(age.count());
    }
  }
  observation.live_status_supported = bootstrap.status_read_supported;
  observation.runtime_state = std::string(wire_value(bootstrap.status));
  observation.protection_state = std::string(wire_value(bootstrap.protection.state));
  // The cloud status is free text in the bootstrap, so it goes through cloud_state_of first;
  // unrecognised text is not passed on.
  observation.cloud_state = std::string(wire_value(cloud_state_of(bootstrap.cloud.status)));

  // In any other runtime status, policy texts in the bootstrap do not count as evidence.
  const bool usable = bootstrap.status == RuntimeStatus::ready ||
                      bootstrap.status == RuntimeStatus::attention_required ||
                      bootstrap.status == RuntimeStatus::setup_required;
  const bool evidence_counts = observation.sample_age_seconds.has_value() && usable;
  // With status ready, age 30, bundle version "7" and a blank applied revision, received evidence
  // is "reported" and applied evidence "unknown". Without an age, both are "unknown" whatever the
  // texts say.
  const auto reported = [&](const std::optional<std::string>& text) {
    return evidence_counts && text && !is_blank(*text);
  };
  observation.received_evidence =
      std::string(reported(bootstrap.cloud.policy_bundle_version) ? evidence_reported : evidence_unknown);
  observation.applied_evidence =
      std::string(reported(bootstrap.cloud.applied_revision) ? evidence_reported : evidence_unknown);
  return observation;
}

Json policy_observation_to_json(const PolicyObservation& observation) {
  Json object = Json::object();
  object["contractVersion"] = observation.contract_version;
  // Tests whether an age is present, not its value, so 0 is written as 0 and just a missing age as
  // null.
  object["sampleAgeSeconds"] =
      observation.sample_age_seconds ? Json(*observation.sample_age_seconds) : Json(nullptr);
  object["liveStatusSupported"] = observation.live_status_supported;
  object["runtimeState"] = observation.runtime_state;
  object["protectionState"] = observation.protection_state;
  object["cloudState"] = observation.cloud_state;
  object["receivedEvidence"] = observation.received_evidence;
  object["appliedEvidence"] = observation.applied_evidence;
  return object;
}

// Absent and blank texts both give nothing, so a returned text is never empty. The trimmed view
// points into the parameter, which ends with the call, so the result has to be a new string.
std::optional<std::string> trim_optional_text(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_unicode_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace tavren
