// The Core's desktop contract, from its standard output to the snapshot the window receives:
// parse_core_bootstrap, snapshot_from_bootstrap, serialize_desktop_snapshot and the policy summary.
//
// Properties: a document the reader accepts, written back in full, reads as the same bootstrap; the
// written snapshot is one JSON object with the fixed members and no empty text where the snapshot
// promises one; and the snapshot's own parts, read back as a contract document, give the same
// snapshot again.

#include <chrono>

#include "core/desktop_snapshot.h"
#include "core/model.h"
#include "core/preferences.h"
#include "fuzz/fuzz_support.h"

namespace tavren {
namespace {

using Json = nlohmann::ordered_json;
using fuzz::check;
using fuzz::check_equal;

// Keeps the key in the document with the value null when the text is absent. put_if_present leaves
// the key out instead, so between them the written document gives the reader both forms of an
// absent text.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The caller's object stays untouched for an absent text. An empty text that is present is still
// written, as "", so absent and empty stay distinct.
void put_if_present(Json& object, const char* key, const std::optional<std::string>& text) {
  if (text) object[key] = *text;
}

// Every field of the bootstrap in its object form, as a Core would print it.
Json bootstrap_document(const CoreBootstrap& bootstrap) {
  Json document = Json::object();
  document["schema"] = bootstrap.schema;
  document["coreVersion"] = bootstrap.core_version;
  put_if_present(document, "observedAt", bootstrap.observed_at);
  document["statusReadSupported"] = bootstrap.status_read_supported;
  document["status"] = wire_value(bootstrap.status);
  document["runtimeSource"] = wire_value(bootstrap.runtime_source);
  document["message"] = bootstrap.message;
  // The doubled braces make an object: nlohmann reads a list made up of pairs that each start with
  // a string as members, so this gives {"running":true} and not an array.
  document["daemon"] = {{"running", bootstrap.daemon.running}};
  document["protection"] = {{"state", wire_value(bootstrap.protection.state)}, {"detail", bootstrap.protection.detail}};
  // Starts as an explicit array so that a bootstrap without apps writes []. A default Json would
  // stay null when the loop adds nothing. The two lists below start the same way.
  Json apps = Json::array();
  for (const auto& app : bootstrap.apps) {
    apps.push_back({{"id", app.id},
                    {"name", app.name},
                    {"kind", app.kind},
                    {"detected", app.detected},
                    {"protection", app.protection},
                    {"version", text_or_null(app.version)},
                    {"lastVerifiedAt", text_or_null(app.last_verified_at)},
                    {"detail", app.detail}});
  }
  document["apps"] = std::move(apps);
  document["approvals"] = {{"pending", bootstrap.approvals.pending},
                           {"resolvedToday", bootstrap.approvals.resolved_today},
                           {"oldestPendingAt", text_or_null(bootstrap.approvals.oldest_pending_at)}};
  Json pending = Json::array();
  for (const auto& request : bootstrap.pending_approvals) {
    pending.push_back({{"id", request.id},
                       {"harness", request.harness},
                       {"title", request.title},
                       {"summary", request.summary},
                       {"risk", wire_value(request.risk)},
                       {"createdAt", request.created_at},
                       {"scope", wire_value(request.scope)}});
  }
  document["pendingApprovals"] = std::move(pending);
  document["receipts"] = {{"total", bootstrap.receipts.total},
                          {"blockedToday", bootstrap.receipts.blocked_today},
                          {"approvedToday", bootstrap.receipts.approved_today},
                          {"latestAt", text_or_null(bootstrap.receipts.latest_at)}};
  Json receipts = Json::array();
  for (const auto& item : bootstrap.recent_receipts) {
    receipts.push_back({{"id", item.id},
                        {"decision", item.decision},
                        {"harness", item.harness},
                        {"title", item.title},
                        {"summary", item.summary},
                        {"createdAt", item.created_at},
                        {"verified", item.verified}});
  }
  document["recentReceipts"] = std::move(receipts);
  const CloudSummary& cloud = bootstrap.cloud;
  Json cloud_object = {{"status", cloud.status},
                       {"workspaceName", text_or_null(cloud.workspace_name)},
                       {"lastSyncAt", text_or_null(cloud.last_sync_at)},
                       {"detail", cloud.detail}};
  // Added after the braces because an initializer list cannot leave a member out, and these six
  // are written only when present. The dashboard's session address below is handled alike.
  put_if_present(cloud_object, "policyBundleVersion", cloud.policy_bundle_version);
  put_if_present(cloud_object, "policyBundleHash", cloud.policy_bundle_hash);
  put_if_present(cloud_object, "policyRolloutState", cloud.policy_rollout_state);
  put_if_present(cloud_object, "policySyncError", cloud.policy_sync_error);
  put_if_present(cloud_object, "policyLastAckAt", cloud.policy_last_ack_at);
  put_if_present(cloud_object, "appliedRevision", cloud.applied_revision);
  document["cloud"] = std::move(cloud_object);
  Json dashboard = {{"available", bootstrap.dashboard.available},
                    {"launchCommandSupported", bootstrap.dashboard.launch_command_supported},
                    {"canonical", bootstrap.dashboard.canonical}};
  put_if_present(dashboard, "sessionUrl", bootstrap.dashboard.session_url);
  document["dashboard"] = std::move(dashboard);
  return document;
}

// A contract document that carries what the written snapshot shows, in the contract's own keys.
Json document_from_snapshot(const Json& snapshot) {
  // Every member is read with at(), which throws on a missing key, whereas operator[] on a const
  // object requires the key to exist. No handler catches the exception here, so a snapshot that
  // lacks a member ends the run as a finding.
  Json document = Json::object();
  // Taken from the contract's constant, because the snapshot's own "schema" member names the
  // snapshot format.
  document["schema"] = std::string(core_bootstrap_schema);
  document["coreVersion"] = snapshot.at("coreVersion");
  // The snapshot's "checkedAt" goes back in as "observedAt", so the final comparison also requires
  // that time to survive the trip unchanged.
  document["observedAt"] = snapshot.at("checkedAt");
  document["status"] = snapshot.at("status");
  document["runtimeSource"] = snapshot.at("runtimeSource");
  document["message"] = snapshot.at("message");
  document["daemon"] = {{"running", snapshot.at("daemonRunning")}};
  document["protection"] = {{"state", snapshot.at("protection")}, {"detail", snapshot.at("protectionDetail")}};
  // These parts have the same key in both forms and are copied whole, while the flat members above
  // are renamed or nested again.
  for (const char* part : {"apps", "approvals", "pendingApprovals", "receipts", "recentReceipts", "cloud"}) {
    document[part] = snapshot.at(part);
  }
  // Without a session address the document has no "dashboard" at all, and with one it holds only
  // "sessionUrl". The reader therefore has to accept both shapes.
  if (snapshot.contains("dashboardSessionUrl")) {
    document["dashboard"] = {{"sessionUrl", snapshot.at("dashboardSessionUrl")}};
  }
  return document;
}

void check_written_snapshot(const std::string& written, bool has_session) {
  // With exceptions turned off, text that does not parse gives a discarded value. That is not an
  // object, so the next check reports the written text before any member is looked up.
  const Json snapshot = Json::parse(written, nullptr, false);
  check(snapshot.is_object(), "the written snapshot is one JSON object", written);
  // A session address adds one member: 19 with it, 18 without. A member added to the snapshot or
  // dropped from it must change both numbers.
  check(snapshot.size() == (has_session ? 19u : 18u), "the written snapshot has its members", written);
  check(snapshot.at("schema") == "tavren-desktop-snapshot.v1", "the snapshot names its schema", written);
  for (const char* key : {"message", "protectionDetail"}) {
    check(!snapshot.at(key).get<std::string>().empty(), "a snapshot built from a bootstrap fills its texts", written);
  }
  const auto& cloud = snapshot.at("cloud");
  const std::string cloud_status = cloud.at("status").get<std::string>();
  // The text is turned into a state and back. A status that is not the wire text of some state
  // cannot come back equal, so this catches free text passed through from the Core.
  check(cloud_status == wire_value(cloud_state_of(cloud_status)), "the cloud status is a cloud state", written);
  check(!cloud.at("detail").get<std::string>().empty(), "the cloud detail is never empty", written);
}

}  // namespace
}  // namespace tavren

// Makes two round trips: bootstrap to document to bootstrap, then snapshot to document to
// snapshot. The first needs the parsed bootstrap whole, so it runs before the bootstrap is moved
// into the snapshot. A broken property aborts inside check; returning 0 means the input was
// handled.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavren;
  auto bootstrap = parse_core_bootstrap(fuzz::input_text(data, size));
  if (!bootstrap) {
    check(!bootstrap.error().message().empty(), "a refused document says why");
    return 0;
  }

  // dump() is strict by default and throws on a string that is not valid UTF-8, so an accepted
  // bootstrap holding such a text would stop the run here.
  const std::string rewritten = bootstrap_document(*bootstrap).dump();
  const auto reread = parse_core_bootstrap(rewritten);
  // Must come before the dereference below; check does not return when it fails.
  check(reread.has_value(), "the bootstrap, written back, reads again", rewritten);
  check(*reread == *bootstrap, "the bootstrap, written back, reads as the same bootstrap", rewritten);

  // A fixed time instead of the clock, so that a saved input takes the same path when it is
  // replayed.
  const auto now = std::chrono::sys_days(std::chrono::year(2025) / 6 / 16) + std::chrono::hours(9);
  if (const auto observation = summarize_policy_observation(*bootstrap, now)) {
    check(nlohmann::json::accept(policy_observation_to_json(*observation).dump()), "the policy summary is JSON");
  }

  const DesktopPreferences preferences = make_default_preferences();
  // Read now because the next statement moves the bootstrap away, after which its fields can no
  // longer be relied on.
  const bool has_session = bootstrap->dashboard.session_url.has_value();
  const std::string written = serialize_desktop_snapshot(snapshot_from_bootstrap(std::move(*bootstrap), preferences));
  check_written_snapshot(written, has_session);

  const std::string carried = document_from_snapshot(nlohmann::ordered_json::parse(written)).dump();
  auto carried_bootstrap = parse_core_bootstrap(carried);
  check(carried_bootstrap.has_value(), "the snapshot's parts read as a contract document", carried);
  // Compares the serialised texts, so member order and formatting must match as well as values.
  // Both snapshots use the same preferences, which leaves the carried document as the only input
  // that differs.
  check_equal(serialize_desktop_snapshot(snapshot_from_bootstrap(std::move(*carried_bootstrap), preferences)), written,
              "the snapshot's parts, read back, give the same snapshot");
  return 0;
}
