/*
 * Turns the Core's printed JSON into a CoreBootstrap by giving the generic strict reader a
 * description of each record and enumeration. The traits name the types, the field tables tie a
 * JSON key to a struct member and say what its absence means, and parse_core_bootstrap starts the
 * reader at the outermost record. The tables are constant, so parsing shares no changing state. A
 * new contract field needs both a struct member and a table row.
 */
#include "core/model.h"

#include "core/strict_json.h"

namespace tavren {
namespace {

constexpr std::string_view default_cloud_status = "unknown";
constexpr std::string_view default_cloud_detail = "Cloud state could not be checked.";

}  // namespace

// A plain CloudSummary has an empty status, so CoreBootstrap initialises its cloud member through
// this call. The optional members stay unset.
CloudSummary make_default_cloud_summary() {
  CloudSummary summary;
  summary.status = std::string(default_cloud_status);
  summary.detail = std::string(default_cloud_detail);
  return summary;
}

}  // namespace tavren

namespace tavren::strict_json {

// Specialises the reader's template for one enumeration; #Type turns the type's name into text,
// and the span refers to the wire table in model.h without copying it.
#define TAVREN_ENUM_TRAITS(Type, table)                                          \
  template <>                                                                    \
  struct EnumTraits<Type> {                                                      \
    static constexpr std::string_view name = #Type;                              \
    static std::span<const std::string_view> wire_values() { return table; }     \
  };

// Enumerators and words must keep the same positions: setup_required has code 2, and index 2 of
// its table is "setup_required". An enumerator added without its word would make wire_value index
// past the array.
TAVREN_ENUM_TRAITS(RuntimeStatus, runtime_status_wire_values)
TAVREN_ENUM_TRAITS(RuntimeSource, runtime_source_wire_values)
TAVREN_ENUM_TRAITS(ProtectionState, protection_state_wire_values)
TAVREN_ENUM_TRAITS(ApprovalRisk, approval_risk_wire_values)
TAVREN_ENUM_TRAITS(ApprovalScope, approval_scope_wire_values)
#undef TAVREN_ENUM_TRAITS

// Each record's fields in declared order, which is also the order of its array form.
#define TAVREN_RECORD_TRAITS(Type)                                               \
  template <>                                                                    \
  struct RecordTraits<Type> {                                                    \
    static constexpr std::string_view name = #Type;                              \
    static constexpr bool accepts_array_form = true;                             \
    static std::span<const Field<Type>> fields();                                \
  };

TAVREN_RECORD_TRAITS(CoreDaemon)
TAVREN_RECORD_TRAITS(CoreProtection)
TAVREN_RECORD_TRAITS(ProtectedApp)
TAVREN_RECORD_TRAITS(ApprovalSummary)
TAVREN_RECORD_TRAITS(ApprovalRequest)
TAVREN_RECORD_TRAITS(ReceiptSummary)
TAVREN_RECORD_TRAITS(ReceiptItem)
TAVREN_RECORD_TRAITS(CloudSummary)
TAVREN_RECORD_TRAITS(CoreDashboard)
TAVREN_RECORD_TRAITS(CoreBootstrap)
#undef TAVREN_RECORD_TRAITS

using enum Absent;

std::span<const Field<CoreDaemon>> RecordTraits<CoreDaemon>::fields() {
  // Static storage keeps the returned span valid after the call; a plain local array would leave
  // it dangling. The tables below rely on the same rule.
  static constexpr Field<CoreDaemon> fields[] = {
      field<&CoreDaemon::running>("running", defaulted),
  };
  return fields;
}

// With no state given, the struct's initial value unknown stands, so silence is not taken for
// protection.
std::span<const Field<CoreProtection>> RecordTraits<CoreProtection>::fields() {
  static constexpr Field<CoreProtection> fields[] = {
      field<&CoreProtection::state>("state", defaulted),
      field<&CoreProtection::detail>("detail", defaulted),
  };
  return fields;
}

std::span<const Field<ProtectedApp>> RecordTraits<ProtectedApp>::fields() {
  // Here protection is free text, unlike the enumerated state of CoreProtection, so its words are
  // not limited to the protection wire table.
  static constexpr Field<ProtectedApp> fields[] = {
      field<&ProtectedApp::id>("id", required),
      field<&ProtectedApp::name>("name", required),
      field<&ProtectedApp::kind>("kind", required),
      field<&ProtectedApp::detected>("detected", defaulted),
      field<&ProtectedApp::protection>("protection", required),
      field<&ProtectedApp::version>("version", nullable),
      field<&ProtectedApp::last_verified_at>("lastVerifiedAt", nullable),
      field<&ProtectedApp::detail>("detail", defaulted),
  };
  return fields;
}

// The pending count and the bootstrap's pendingApprovals list are separate fields; nothing in this
// table ties one to the other.
std::span<const Field<ApprovalSummary>> RecordTraits<ApprovalSummary>::fields() {
  static constexpr Field<ApprovalSummary> fields[] = {
      field<&ApprovalSummary::pending>("pending", defaulted),
      field<&ApprovalSummary::resolved_today>("resolvedToday", defaulted),
      field<&ApprovalSummary::oldest_pending_at>("oldestPendingAt", nullable),
  };
  return fields;
}

std::span<const Field<ApprovalRequest>> RecordTraits<ApprovalRequest>::fields() {
  // Risk and scope are required because their initial values, low and request, are real answers: a
  // missing risk would otherwise pass for a low one. Row order matters too. In the array form the
  // fifth element is the risk, and swapping two text rows such as harness and title would exchange
  // their contents without a type mismatch.
  static constexpr Field<ApprovalRequest> fields[] = {
      field<&ApprovalRequest::id>("id", required),
      field<&ApprovalRequest::harness>("harness", defaulted),
      field<&ApprovalRequest::title>("title", defaulted),
      field<&ApprovalRequest::summary>("summary", defaulted),
      field<&ApprovalRequest::risk>("risk", required),
      field<&ApprovalRequest::created_at>("createdAt", required),
      field<&ApprovalRequest::scope>("scope", required),
  };
  return fields;
}

std::span<const Field<ReceiptSummary>> RecordTraits<ReceiptSummary>::fields() {
  static constexpr Field<ReceiptSummary> fields[] = {
      field<&ReceiptSummary::total>("total", defaulted),
      field<&ReceiptSummary::blocked_today>("blockedToday", defaulted),
      field<&ReceiptSummary::approved_today>("approvedToday", defaulted),
      field<&ReceiptSummary::latest_at>("latestAt", nullable),
  };
  return fields;
}

// A receipt that does not say whether it is verified reads as unverified, the struct's initial
// value.
std::span<const Field<ReceiptItem>> RecordTraits<ReceiptItem>::fields() {
  static constexpr Field<ReceiptItem> fields[] = {
      field<&ReceiptItem::id>("id", required),
      field<&ReceiptItem::decision>("decision", defaulted),
      field<&ReceiptItem::harness>("harness", defaulted),
      field<&ReceiptItem::title>("title", defaulted),
      field<&ReceiptItem::summary>("summary", defaulted),
      field<&ReceiptItem::created_at>("createdAt", required),
      field<&ReceiptItem::verified>("verified", defaulted),
  };
  return fields;
}

std::span<const Field<CloudSummary>> RecordTraits<CloudSummary>::fields() {
  // Status is required inside a cloud block, while the block itself may be absent from the
  // bootstrap. The member type does not decide the mark: workspace_name and policy_bundle_version
  // are both optional texts, yet the first is nullable and the second defaulted.
  static constexpr Field<CloudSummary> fields[] = {
      field<&CloudSummary::status>("status", required),
      field<&CloudSummary::workspace_name>("workspaceName", nullable),
      field<&CloudSummary::last_sync_at>("lastSyncAt", nullable),
      field<&CloudSummary::detail>("detail", defaulted),
      field<&CloudSummary::policy_bundle_version>("policyBundleVersion", defaulted),
      field<&CloudSummary::policy_bundle_hash>("policyBundleHash", defaulted),
      field<&CloudSummary::policy_rollout_state>("policyRolloutState", defaulted),
      field<&CloudSummary::policy_sync_error>("policySyncError", defaulted),
      field<&CloudSummary::policy_last_ack_at>("policyLastAckAt", defaulted),
      field<&CloudSummary::applied_revision>("appliedRevision", defaulted),
  };
  return fields;
}

std::span<const Field<CoreDashboard>> RecordTraits<CoreDashboard>::fields() {
  static constexpr Field<CoreDashboard> fields[] = {
      field<&CoreDashboard::available>("available", defaulted),
      field<&CoreDashboard::launch_command_supported>("launchCommandSupported", defaulted),
      field<&CoreDashboard::canonical>("canonical", defaulted),
      field<&CoreDashboard::session_url>("sessionUrl", defaulted),
  };
  return fields;
}

std::span<const Field<CoreBootstrap>> RecordTraits<CoreBootstrap>::fields() {
  // Only schema and coreVersion are required. An object with just these two still reads, giving
  // status runtime_unavailable, source unresolved, empty lists and the default cloud summary, so a
  // successful read does not prove that the Core reported its state.
  static constexpr Field<CoreBootstrap> fields[] = {
      field<&CoreBootstrap::schema>("schema", required),
      field<&CoreBootstrap::core_version>("coreVersion", required),
      field<&CoreBootstrap::observed_at>("observedAt", defaulted),
      field<&CoreBootstrap::status_read_supported>("statusReadSupported", defaulted),
      field<&CoreBootstrap::status>("status", defaulted),
      field<&CoreBootstrap::runtime_source>("runtimeSource", defaulted),
      field<&CoreBootstrap::message>("message", defaulted),
      field<&CoreBootstrap::daemon>("daemon", defaulted),
      field<&CoreBootstrap::protection>("protection", defaulted),
      field<&CoreBootstrap::apps>("apps", defaulted),
      field<&CoreBootstrap::approvals>("approvals", defaulted),
      field<&CoreBootstrap::pending_approvals>("pendingApprovals", defaulted),
      field<&CoreBootstrap::receipts>("receipts", defaulted),
      field<&CoreBootstrap::recent_receipts>("recentReceipts", defaulted),
      field<&CoreBootstrap::cloud>("cloud", defaulted),
      field<&CoreBootstrap::dashboard>("dashboard", defaulted),
  };
  return fields;
}

}  // namespace tavren::strict_json

namespace tavren {

// Has to stay below the trait specialisations, since C++ requires them to be declared before a use
// that would instantiate the general template. The record owns its texts, so the output buffer may
// be released once this returns.
std::expected<CoreBootstrap, ContractReadError> parse_core_bootstrap(std::string_view standard_output) {
  return strict_json::read_record_document<CoreBootstrap>(standard_output);
}

}  // namespace tavren
