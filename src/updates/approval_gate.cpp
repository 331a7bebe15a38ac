/*
 * Settles how a Core update must be approved by reading JSON from two sources in turn: the gate
 * file in the Core home, then the output of the Core's status command. Both roads parse without
 * exceptions and return an empty optional for whatever they cannot settle. An unclear file
 * therefore leads to the Core being asked, and an unclear answer leaves the mode unknown to the
 * caller.
 */
#include "updates/approval_gate.h"

#include <nlohmann/json.hpp>

#include "platform/file_reading.h"

namespace tavren {
namespace {

constexpr std::string_view enabled_key = "enabled";
constexpr std::string_view totp_enabled_key = "totp_enabled";
constexpr std::string_view configured_key = "configured";
constexpr std::string_view verifier_key = "verifier";
constexpr std::string_view nested_gate_key = "approval_gate";

// A missing key and a value of another type, such as 1 or the text "true", both come back empty,
// so a flag that was not properly stated is never mistaken for false.
std::optional<bool> boolean_member(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

// Malformed text yields a discarded value instead of an exception; is_object() is false for it, so
// the callers' object test also covers parse failures.
nlohmann::json parse_without_throwing(std::string_view text) {
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace

std::optional<ApprovalGateMode> approval_gate_mode_of_file_text(std::string_view text) {
  const auto root = parse_without_throwing(text);
  if (!root.is_object()) return std::nullopt;
  const auto enabled = boolean_member(root, enabled_key);
  const auto totp_enabled = boolean_member(root, totp_enabled_key);
  if (!enabled || !totp_enabled) return std::nullopt;
  const auto verifier = root.find(verifier_key);
  const bool has_verifier = verifier != root.end() && verifier->is_object();
  // With enabled false and totp_enabled true the result is totp even without a verifier; with both
  // true and no verifier this block is skipped and the Core is asked.
  if (has_verifier || !*enabled) {
    if (*totp_enabled) return ApprovalGateMode::totp;
    return *enabled ? ApprovalGateMode::password : ApprovalGateMode::none;
  }
  return std::nullopt;  // on, but without a verifier the file does not show how: the Core knows
}

std::optional<ApprovalGateMode> approval_gate_mode_of_file(const std::filesystem::path& core_home) {
  const auto text = platform::read_small_file_without_links(core_home / approval_gate_file_name, approval_gate_file_limit);
  if (!text) return std::nullopt;
  return approval_gate_mode_of_file_text(*text);
}

std::optional<ApprovalGateMode> approval_gate_mode_of_core_answer(const CoreResult<CoreCommandOutput>& answer) {
  if (!answer || answer->exit_code != 0) return std::nullopt;
  const auto root = parse_without_throwing(answer->standard_output);
  if (!root.is_object()) return std::nullopt;
  const auto nested = root.find(nested_gate_key);
  // Once "approval_gate" exists it alone counts: if it is not an object the answer is rejected,
  // with no return to the root's own members.
  const nlohmann::json& gate = nested != root.end() ? *nested : root;
  if (!gate.is_object()) return std::nullopt;
  const auto enabled = boolean_member(gate, enabled_key);
  const auto configured = boolean_member(gate, configured_key);
  const auto totp_enabled = boolean_member(gate, totp_enabled_key);
  if (!enabled || !configured || !totp_enabled) return std::nullopt;
  if (*totp_enabled) return ApprovalGateMode::totp;
  if (*enabled && *configured) return ApprovalGateMode::password;
  return ApprovalGateMode::none;
}

CoreResult<CoreCommandOutput> run_approval_status_command() {
  return run_core_action({"settings", "approval-password", "status", "--json"});
}

std::optional<ApprovalGateMode> find_approval_gate_mode(const std::filesystem::path& core_home,
                                                        const ApprovalStatusCommand& ask_core) {
  // A mode settled by the file returns here, so the Core command runs only when the file leaves
  // the question open.
  if (const auto mode = approval_gate_mode_of_file(core_home)) return mode;
  return approval_gate_mode_of_core_answer(ask_core());
}

}  // namespace tavren
