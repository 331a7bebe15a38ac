#pragma once

// `desktop_run_diagnostics`: runs the Core's own self-check (`doctor --json`, within the Core
// runner's action deadline) and tells the page only whether it completed. The Core's report is
// checked for its shape and dropped: it is never shown, stored, logged or sent.

#include <functional>
#include <span>
#include <string_view>

#include "commands/command_definition.h"
#include "commands/command_result.h"
#include "core/core_error.h"
#include "core/core_process.h"

namespace tavren {

class ApplicationHandle;
class CommandRuntime;
class Responder;

inline constexpr std::string_view doctor_succeeded_text =
    "Privacy-safe local diagnostics completed. No diagnostic payload was exposed to the WebView or uploaded.";
inline constexpr std::string_view doctor_invalid_report_text =
    "Core did not return a valid diagnostic result. Try again and use support code core_doctor_failed.";
inline constexpr std::string_view doctor_task_failed_text = "The local Core action task did not complete.";

// The blocking body: runs the Core with the given arguments ("doctor", "--json").
using CoreDoctorRun = std::function<CoreResult<CoreCommandOutput>(const std::vector<std::string>&)>;

// The outcome text of one run (none: the task ended without a result), and whether it succeeded.
struct CoreDoctorVerdict {
  bool ok = false;
  std::string detail;
};
CoreDoctorVerdict judge_core_doctor_run(const std::optional<CoreResult<CoreCommandOutput>>& run);

// The asynchronous body: the run on the blocking pool (run_core_action when empty), one
// "core_doctor" event, then the reply.
void desktop_run_diagnostics_task(ApplicationHandle& app, Responder responder, const CommandRuntime& runtime,
                                  CoreDoctorRun run = {});

// desktop_run_diagnostics.
std::span<const CommandDefinition> core_doctor_commands();

}  // namespace tavren
