#pragma once

// The Core's Desktop contract: the document that `desktop bootstrap --json` and
// `desktop status --json` print, as typed records, and its strict reader.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/strict_json.h"

namespace tavren {

// The contract tag that callers accept, compared as exact bytes.
inline constexpr std::string_view core_bootstrap_schema = "tavren-desktop-bootstrap.v1";

// Enumerations are held as one-byte codes in wire order.
enum class RuntimeStatus : std::uint8_t { ready, attention_required, setup_required, runtime_unavailable, incompatible };
enum class RuntimeSource : std::uint8_t { bundled, external, adopted_running, unresolved };
enum class ProtectionState : std::uint8_t { protected_, partial, degraded, not_configured, unknown };
enum class ApprovalRisk : std::uint8_t { low, medium, high, critical };
enum class ApprovalScope : std::uint8_t { request, artifact, publisher, workspace, harness, global };

inline constexpr std::array<std::string_view, 5> runtime_status_wire_values = {
    "ready", "attention_required", "setup_required", "runtime_unavailable", "incompatible"};
inline constexpr std::array<std::string_view, 4> runtime_source_wire_values = {
    "bundled", "external", "adopted_running", "unresolved"};
inline constexpr std::array<std::string_view, 5> protection_state_wire_values = {
    "protected", "partial", "degraded", "not_configured", "unknown"};
inline constexpr std::array<std::string_view, 4> approval_risk_wire_values = {"low", "medium", "high", "critical"};
inline constexpr std::array<std::string_view, 6> approval_scope_wire_values = {
    "request", "artifact", "publisher", "workspace", "harness", "global"};

constexpr std::string_view wire_value(RuntimeStatus value) { return runtime_status_wire_values[static_cast<std::size_t>(value)]; }
constexpr std::string_view wire_value(RuntimeSource value) { return runtime_source_wire_values[static_cast<std::size_t>(value)]; }
constexpr std::string_view wire_value(ProtectionState value) { return protection_state_wire_values[static_cast<std::size_t>(value)]; }
constexpr std::string_view wire_value(ApprovalRisk value) { return approval_risk_wire_values[static_cast<std::size_t>(value)]; }
constexpr std::string_view wire_value(ApprovalScope value) { return approval_scope_wire_values[static_cast<std::size_t>(value)]; }

struct CoreDaemon {
  bool running = false;
  bool operator==(const CoreDaemon&) const = default;
};

struct CoreProtection {
  ProtectionState state = ProtectionState::unknown;
  std::string detail;
  bool operator==(const CoreProtection&) const = default;
};

// One AI tool that the Core knows.
struct ProtectedApp {
  std::string id;
  std::string name;
  std::string kind;
  bool detected = false;
  std::string protection;
  std::optional<std::string> version;
  std::optional<std::string> last_verified_at;
  std::string detail;
  bool operator==(const ProtectedApp&) const = default;
};

struct ApprovalSummary {
  std::uint64_t pending = 0;
  std::uint64_t resolved_today = 0;
  std::optional<std::string> oldest_pending_at;
  bool operator==(const ApprovalSummary&) const = default;
};

// One approval waiting for the user.
struct ApprovalRequest {
  std::string id;
  std::string harness;
  std::string title;
  std::string summary;
  ApprovalRisk risk = ApprovalRisk::low;
  std::string created_at;
  ApprovalScope scope = ApprovalScope::request;
  bool operator==(const ApprovalRequest&) const = default;
};

struct ReceiptSummary {
  std::uint64_t total = 0;
  std::uint64_t blocked_today = 0;
  std::uint64_t approved_today = 0;
  std::optional<std::string> latest_at;
  bool operator==(const ReceiptSummary&) const = default;
};

// One decision receipt.
struct ReceiptItem {
  std::string id;
  std::string decision;
  std::string harness;
  std::string title;
  std::string summary;
  std::string created_at;
  bool verified = false;
  bool operator==(const ReceiptItem&) const = default;
};

// The optional cloud workspace and its policy sync. `status` is free text as the Core sent it
// (the snapshot maps it onto its five cloud states).
struct CloudSummary {
  std::string status;
  std::optional<std::string> workspace_name;
  std::optional<std::string> last_sync_at;
  std::string detail;
  std::optional<std::string> policy_bundle_version;
  std::optional<std::string> policy_bundle_hash;
  std::optional<std::string> policy_rollout_state;
  std::optional<std::string> policy_sync_error;
  std::optional<std::string> policy_last_ack_at;
  std::optional<std::string> applied_revision;
  bool operator==(const CloudSummary&) const = default;
};

// The cloud summary of a contract without a `cloud` block, and of the unavailable snapshots:
// status "unknown", detail "Cloud state could not be checked.", no optional texts.
CloudSummary make_default_cloud_summary();

struct CoreDashboard {
  bool available = false;
  bool launch_command_supported = false;
  bool canonical = false;
  std::optional<std::string> session_url;
  bool operator==(const CoreDashboard&) const = default;
};

// The Core's description of its local state. Copies are deep and independent.
struct CoreBootstrap {
  std::string schema;
  std::string core_version;
  std::optional<std::string> observed_at;
  bool status_read_supported = false;
  RuntimeStatus status = RuntimeStatus::runtime_unavailable;
  RuntimeSource runtime_source = RuntimeSource::unresolved;
  std::string message;
  CoreDaemon daemon;
  CoreProtection protection;
  std::vector<ProtectedApp> apps;
  ApprovalSummary approvals;
  std::vector<ApprovalRequest> pending_approvals;
  ReceiptSummary receipts;
  std::vector<ReceiptItem> recent_receipts;
  CloudSummary cloud = make_default_cloud_summary();
  CoreDashboard dashboard;
  bool operator==(const CoreBootstrap&) const = default;
};

// Why a contract document was not read: what was expected, and the line and column.
using ContractReadError = strict_json::ReadError;

// Reads the Core's standard output, whole and untrimmed, as one contract document (object or
// array form). Strict about what it knows (types, required fields, repeated keys, enumeration
// words, UTF-8, nesting depth, trailing characters), lenient about unknown keys. The schema is
// not judged here: callers compare it with `core_bootstrap_schema`.
std::expected<CoreBootstrap, ContractReadError> parse_core_bootstrap(std::string_view standard_output);

}  // namespace tavren
