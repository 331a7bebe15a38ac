#pragma once

// The Desktop's record of the local protection state as the window shows it, the Core update
// status that travels with it, and the policy observation of the settings overview.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model.h"
#include "core/preferences.h"
#include "core/rfc3339.h"

namespace tavren {

inline constexpr std::string_view desktop_snapshot_schema = "tavren-desktop-snapshot.v1";

// The cloud status as shown.
enum class CloudState : std::uint8_t { error, unknown, syncing, connected, not_connected };
inline constexpr std::array<std::string_view, 5> cloud_state_wire_values = {
    "error", "unknown", "syncing", "connected", "not_connected"};
constexpr std::string_view wire_value(CloudState value) { return cloud_state_wire_values[static_cast<std::size_t>(value)]; }
// The state of a cloud status text as the Core sent it: one of the five words exactly, else unknown.
CloudState cloud_state_of(std::string_view status);

struct CoreUpdateStatus {
  std::string status;
  std::string message;
  std::optional<std::string> current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> last_checked_at;
  std::optional<std::string> last_updated_at;

  bool operator==(const CoreUpdateStatus&) const = default;
};

// Status "idle", message "Core alpha updates are checked automatically.", no optional texts.
CoreUpdateStatus make_default_core_update_status();
// The six keys in order, absent texts as null.
nlohmann::ordered_json core_update_status_to_json(const CoreUpdateStatus& status);
std::string serialize_core_update_status(const CoreUpdateStatus& status);

struct DesktopSnapshot {
  std::string schema;
  std::string status;  // a RuntimeStatus wire value, or "checking" in the interim snapshot
  std::optional<std::string> core_version;
  std::string runtime_source;
  std::string message;
  std::string checked_at;
  bool daemon_running = false;
  std::string protection;
  std::string protection_detail;
  std::vector<ProtectedApp> apps;
  ApprovalSummary approvals;
  std::vector<ApprovalRequest> pending_approvals;
  ReceiptSummary receipts;
  std::vector<ReceiptItem> recent_receipts;
  CloudSummary cloud;  // status a CloudState word, detail never empty
  DesktopPreferences preferences;
  std::string supported_core_range;
  CoreUpdateStatus core_update;
  std::optional<std::string> dashboard_session_url;

  bool operator==(const DesktopSnapshot&) const = default;
};

// The snapshot of a Core's answer; every gap filled with a fixed text, the cloud status mapped
// onto the five cloud states. `core_update` holds the default status, which the caller replaces.
DesktopSnapshot snapshot_from_bootstrap(CoreBootstrap bootstrap, const DesktopPreferences& preferences);

// The snapshot when no usable Core answered: no protection claim, the message as given.
DesktopSnapshot unavailable_snapshot(std::string message, const DesktopPreferences& preferences);
DesktopSnapshot unavailable_snapshot_from_text(std::string_view message, const DesktopPreferences& preferences);

// The snapshot of a Core that does not speak the contract or has an unsupported version: the
// unavailable snapshot with status "incompatible", the version text (none for a Core without the
// contract) and the given Core update status.
DesktopSnapshot incompatible_snapshot(std::string_view message, std::optional<std::string> version,
                                      const DesktopPreferences& preferences, CoreUpdateStatus core_update);

// The snapshot as one JSON object: 19 members in order, `coreVersion` null when absent,
// `dashboardSessionUrl` left out when absent (then 18 members).
nlohmann::ordered_json desktop_snapshot_to_json(const DesktopSnapshot& snapshot);
// The same as compact JSON text.
std::string serialize_desktop_snapshot(const DesktopSnapshot& snapshot);

// The settings overview's summary of the Core's policy evidence.
struct PolicyObservation {
  std::string contract_version;
  std::optional<std::uint64_t> sample_age_seconds;
  bool live_status_supported = false;
  std::string runtime_state;
  std::string protection_state;
  std::string cloud_state;
  std::string received_evidence;  // "reported" or "unknown"
  std::string applied_evidence;   // "reported" or "unknown"

  bool operator==(const PolicyObservation&) const = default;
};

// None unless the bootstrap's schema is exactly the contract tag.
std::optional<PolicyObservation> summarize_policy_observation(const CoreBootstrap& bootstrap,
                                                              std::chrono::system_clock::time_point now);
// The eight keys in order, `sampleAgeSeconds` null when unknown.
nlohmann::ordered_json policy_observation_to_json(const PolicyObservation& observation);

// A text for display: absent stays absent; a present text is trimmed of Unicode white space and
// becomes absent when nothing is left.
std::optional<std::string> trim_optional_text(std::optional<std::string> text);

}  // namespace tavren
