/*
 * Runs the Core's `doctor --json` as blocking work and turns the outcome into one log event and
 * one reply. The command entry passes the responder to desktop_run_diagnostics_task, whose
 * completion lets judge_core_doctor_run reduce the run to a flag and a sentence. The event and the
 * reply are built from this verdict alone, so no text of the report reaches either.
 */
#include "commands/core_doctor_command.h"

#include <chrono>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/startup_warmup.h"
#include "commands/command_runtime.h"
#include "commands/responder.h"
#include "core/diagnostics.h"

namespace tavren {
namespace {

constexpr std::string_view doctor_event = "core_doctor";
constexpr std::string_view doctor_failed_code = "core_doctor_failed";
constexpr std::string_view doctor_completed_detail = "Orvel Tavren Core completed the local action.";

// The members of a good report and their kinds; nothing else of it is looked at.
bool has_report_shape(std::string_view standard_output) {
  // With exceptions turned off, malformed text comes back as a discarded value, so empty or
  // cut-off output is a plain false here.
  const auto report = nlohmann::json::parse(standard_output, nullptr, false);
  if (report.is_discarded() || !report.is_object()) return false;
  const auto member = [&report](const char* key) -> const nlohmann::json* {
    const auto found = report.find(key);
    return found == report.end() ? nullptr : &*found;
  };
  const auto* tables = member("tables");
  const auto* adapters = member("adapters");
  const auto* shims = member("package_shims");
  return tables != nullptr && tables->is_array() && adapters != nullptr && adapters->is_array() &&
         shims != nullptr && shims->is_object();
}

void run_diagnostics(CommandCall& call) {
  ArgumentReader read(call);
  if (!read.ok()) return;
  desktop_run_diagnostics_task(call.app, std::move(call.responder), call.runtime);
}

constexpr CommandDefinition commands[] = {
    {"desktop_run_diagnostics", CommandMode::async, ReplyKind::command_result, &run_diagnostics},
};

}  // namespace

CoreDoctorVerdict judge_core_doctor_run(const std::optional<CoreResult<CoreCommandOutput>>& run) {
  // The order matters: an empty optional has no result to look into, and a result that holds an
  // error has no output to read.
  if (!run) return {false, std::string(doctor_task_failed_text)};
  if (!*run) return {false, core_error_message(run->error())};
  const CoreCommandOutput& output = **run;
  // Exit code 0 with `{"tables":[],"adapters":[],"package_shims":{}}` passes, while the same text
  // with exit code 1, or with `package_shims` as an array, gets the invalid-report sentence.
  if (output.exit_code != 0 || !has_report_shape(output.standard_output)) {
    return {false, std::string(doctor_invalid_report_text)};
  }
  return {true, std::string(doctor_completed_detail)};
}

void desktop_run_diagnostics_task(ApplicationHandle& app, Responder responder, const CommandRuntime& runtime,
                                  CoreDoctorRun run) {
  // Taken before the task is queued, so the logged duration includes any wait for a thread.
  const auto start = std::chrono::steady_clock::now();
  if (!run) run = [](const std::vector<std::string>& arguments) { return run_core_action(arguments); };
  run_blocking(
      runtime, [run = std::move(run)] { return run({"doctor", "--json"}); },
      [&app, responder = std::move(responder), start](std::optional<CoreResult<CoreCommandOutput>> result) mutable {
        // The report goes with `result` at the end of this scope: only the verdict is kept.
        const CoreDoctorVerdict verdict = judge_core_doctor_run(result);
        result.reset();
        DiagnosticEvent event{.event = doctor_event, .outcome = verdict.ok ? "succeeded" : "failed"};
        if (!verdict.ok) event.code = doctor_failed_code;
        event.duration_ms = saturating_milliseconds(std::chrono::steady_clock::now() - start);
        // On failure the log and the page get this same sentence; on success the page gets
        // doctor_succeeded_text instead.
        event.detail = verdict.detail;
        record_diagnostic_event(app, event);
        respond_command_result(responder, verdict.ok ? make_command_result(true, doctor_succeeded_text)
                                                     : make_failed_command_result(verdict.detail));
      });
}

std::span<const CommandDefinition> core_doctor_commands() { return commands; }

}  // namespace tavren
