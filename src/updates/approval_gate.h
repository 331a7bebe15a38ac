#pragma once

// Whether a Core update needs the user's approval, and of which kind: first from the Core home's
// gate file "approval-gate.json", else from the Core itself
// (`settings approval-password status --json`).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/core_error.h"
#include "core/core_process.h"
#include "updates/update_session.h"

namespace tavren {

inline constexpr std::string_view approval_gate_file_name = "approval-gate.json";
// A gate file larger than this is not read (the Core is asked instead).
inline constexpr std::size_t approval_gate_file_limit = 65536;

// The mode the gate file's text settles, or none when the Core must be asked. The text must be a
// JSON object whose "enabled" and "totp_enabled" are booleans. With a "verifier" object: totp when
// totp_enabled, else password when enabled, else none. Without one: totp when totp_enabled, else
// none when not enabled; enabled without a verifier asks the Core. Anything else asks the Core.
std::optional<ApprovalGateMode> approval_gate_mode_of_file_text(std::string_view text);

// The gate file in the Core home, read without following a link and at most
// `approval_gate_file_limit` bytes; none (ask the Core) when it is missing, a link, too large,
// unreadable or settles nothing.
std::optional<ApprovalGateMode> approval_gate_mode_of_file(const std::filesystem::path& core_home);

// The mode of the Core's answer: the command ran, ended with code 0 and printed JSON whose root
// (or its member "approval_gate" when it has one) is an object with the booleans "enabled",
// "configured" and "totp_enabled": totp when totp_enabled, else password when enabled and
// configured, else none. None when the answer is not of that form.
std::optional<ApprovalGateMode> approval_gate_mode_of_core_answer(const CoreResult<CoreCommandOutput>& answer);

// `settings approval-password status --json` through the Core command runner (180 s).
using ApprovalStatusCommand = std::function<CoreResult<CoreCommandOutput>()>;
CoreResult<CoreCommandOutput> run_approval_status_command();

// The gate file when it settles the mode, else the Core's answer; none when neither tells.
std::optional<ApprovalGateMode> find_approval_gate_mode(const std::filesystem::path& core_home,
                                                        const ApprovalStatusCommand& ask_core);

}  // namespace tavren
