/*
 * Two commands of the page meet the local diagnostic log here: one writes down how a start-up
 * ended, the other shows the log file to the user. Each command body reads its arguments first,
 * then calls the public function of the same command and hands its result to the responder. The
 * reveal records the request, forms the path, looks for the file, runs the reveal on a thread of
 * its own and records how that ended. The fixed texts below serve both the events and the answers.
 */
#include "commands/diagnostic_commands.h"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <utility>

#include "core/diagnostics.h"
#include "platform/thread.h"

namespace tavren {
namespace {

// Matched byte for byte by is_one_of, so "Timed-out" or a trailing space is refused.
constexpr std::array<std::string_view, 5> startup_reasons = {"timed-out", "repair-failed", "invalid-session",
                                                             "missing-session", "navigation-failed"};
constexpr std::array<std::string_view, 6> terminal_statuses = {
    "ready", "checking", "incompatible", "setup_required", "attention_required", "runtime_unavailable"};
// Inclusive: 120000 is accepted and 120001 refused.
constexpr std::uint64_t max_startup_elapsed_ms = 120000;

constexpr std::string_view startup_outcome_event = "startup_outcome";
constexpr std::string_view startup_outcome_phase = "frontend_startup";
constexpr std::string_view startup_outcome_detail_prefix = "terminal runtime state: ";
constexpr std::string_view startup_outcome_recorded = "Startup outcome recorded locally.";
constexpr std::string_view startup_outcome_invalid = "The startup diagnostic outcome was invalid.";

constexpr std::string_view log_event = "diagnostic_log";
constexpr std::string_view log_phase = "support";
constexpr std::string_view requested_detail = "The user requested the local privacy-safe startup log.";
constexpr std::string_view revealed_detail = "The operating system confirmed the diagnostic log reveal command.";
constexpr std::string_view reveal_failed_code = "diagnostic_reveal_failed";
#ifdef _WIN32
// The event names the system call with a placeholder where the path would stand.
constexpr std::string_view reveal_command = "SHOpenFolderAndSelectItems(<diagnostic-log>)";
constexpr std::string_view revealed_message = "Revealed the privacy-safe startup log in File Explorer.";
#else
constexpr std::string_view reveal_command = "org.freedesktop.FileManager1.ShowItems(<diagnostic-log>)";
constexpr std::string_view revealed_message = "Revealed the privacy-safe startup log in the file manager.";
#endif
// Begins the failed answer too, so it ends with a full stop and the location prefix after it
// starts with a space.
constexpr std::string_view log_missing_text = "The local diagnostic log has not been created yet.";
// After a failed reveal the user still needs to find the file.
constexpr std::string_view log_location_prefix = " The local log's path is ";
constexpr std::string_view log_location_suffix = ".";
constexpr std::string_view thread_start_failed_text =
    "The operating system could not start the diagnostic log reveal service.";
// For a reveal that threw; one that returned an error keeps its own text.
constexpr std::string_view thread_ended_abnormally_text =
    "The operating system could not complete the diagnostic log reveal service.";

constexpr std::string_view reveal_thread_name = "orvel-tavren-diagnostic-reveal";
// What the system gives a thread that asks for nothing special.
constexpr std::size_t reveal_thread_stack_bytes = 2 * 1024 * 1024;

// The count is deduced from the list, so the five reasons and the six statuses share one function.
template <std::size_t count>
bool is_one_of(std::string_view value, const std::array<std::string_view, count>& accepted) {
  return std::ranges::find(accepted, value) != accepted.end();
}

// A "diagnostic_log" event of the "support" phase.
void record_log_event(const ApplicationHandle& app, DiagnosticEvent event) {
  // Overwrites whatever the caller put in these two fields, so callers fill in only the rest.
  event.event = log_event;
  event.phase = log_phase;
  record_diagnostic_event(app, event);
}

// Runs the reveal on its own named thread and waits for it; the failure text of any step.
std::expected<void, std::string> reveal_on_own_thread(const std::filesystem::path& log_path,
                                                      const DiagnosticLogReveal& reveal) {
  // Written by the thread only, read after it was joined.
  std::optional<std::expected<void, std::string>> outcome;
  // The thread holds outcome and reveal by reference, which works only because this function joins
  // it before returning. The path is copied into the closure.
  auto thread = platform::StackThread::start(reveal_thread_stack_bytes, reveal_thread_name,
                                             [&outcome, &reveal, path = log_path] {
                                               // An exception must not leave the thread's body. It
                                               // is swallowed here and leaves outcome empty, which
                                               // the check after the join turns into the text for
                                               // an abnormal end.
                                               try {
                                                 outcome = reveal(path);
                                               } catch (...) {
                                                 outcome.reset();
                                               }
                                             });
  // Without a thread the closure never ran, so there is nothing to join and no outcome to read.
  if (!thread) return std::unexpected(std::string(thread_start_failed_text));
  thread->join();
  // Two layers of failure: an empty optional means the reveal threw, while an expected without a
  // value carries the reveal's own error text and is passed on as it is.
  if (!outcome) return std::unexpected(std::string(thread_ended_abnormally_text));
  return std::move(*outcome);
}

}  // namespace

CommandResult desktop_record_startup_outcome(const ApplicationHandle& app, std::string_view reason,
                                             std::uint64_t elapsed_ms, std::string_view status) {
  // All three checks must hold before anything is written, so no free text from the page reaches
  // the log through this event. "timed-out" with "ready" and 120000 passes; the same pair with
  // 120001 does not. The elapsed time is unsigned, so an upper limit is enough.
  const bool accepted = is_one_of(reason, startup_reasons) && is_one_of(status, terminal_statuses) &&
                        elapsed_ms <= max_startup_elapsed_ms;
  if (!accepted) return make_failed_command_result(startup_outcome_invalid);
  // The status goes into the detail and the reason into the code: "ready" gives "terminal runtime
  // state: ready".
  const std::string detail = std::string(startup_outcome_detail_prefix) + std::string(status);
  record_diagnostic_event(app, {.event = startup_outcome_event,
                                .outcome = "recovery",
                                .code = reason,
                                .duration_ms = elapsed_ms,
                                .phase = startup_outcome_phase,
                                .remaining_budget_ms = 0,
                                .detail = detail});
  return make_command_result(true, startup_outcome_recorded);
}

CommandResult desktop_reveal_diagnostic_log(const ApplicationHandle& app) {
  // The lambda makes this the two-argument overload, so both forms share the same events and
  // answers.
  return desktop_reveal_diagnostic_log(app, [](const std::filesystem::path& path) { return reveal_diagnostic_log(path); });
}

CommandResult desktop_reveal_diagnostic_log(const ApplicationHandle& app, const DiagnosticLogReveal& reveal) {
  // Recorded before the path is known, so a request that fails on the path still leaves its trace.
  record_log_event(app, {.outcome = "requested", .detail = requested_detail});
  const auto log_path = diagnostic_log_path(app);
  // This exit leaves "requested" without a closing event, and the answer is the path error alone,
  // since there is no location to name.
  if (!log_path) return make_failed_command_result(log_path.error());

  // Starts out as success, so each branch below has to assign it.
  std::expected<void, std::string> revealed;
  std::error_code error;
  // The overload with an error code does not throw. A failed query gives false, so a log that
  // cannot be examined is answered as one not yet created.
  if (!std::filesystem::exists(*log_path, error)) {
    revealed = std::unexpected(std::string(log_missing_text));
  } else {
    revealed = reveal_on_own_thread(*log_path, reveal);
  }

  if (revealed) {
    record_log_event(app,
                     {.outcome = "revealed", .command = reveal_command, .exit_code = 0, .detail = revealed_detail});
    return make_command_result(true, revealed_message);
  }
  // The location sentence is added only to the answer below, not to this event.
  record_log_event(app, {.outcome = "failed",
                         .code = reveal_failed_code,
                         .command = reveal_command,
                         .stderr_preview = revealed.error(),
                         .detail = revealed.error()});
  return make_failed_command_result(revealed.error() + std::string(log_location_prefix) + log_path->string() +
                                    std::string(log_location_suffix));
}

namespace {

// The values may be dereferenced only after ok() has held. On the early return this body sends no
// answer itself.
void run_record_startup_outcome(CommandCall& call) {
  ArgumentReader read(call);
  const auto reason = read.text("reason");
  const auto elapsed_ms = read.whole_number("elapsedMs");
  const auto status = read.text("status");
  if (!read.ok()) return;
  respond_command_result(call.responder, desktop_record_startup_outcome(call.app, *reason, *elapsed_ms, *status));
}

void run_reveal_diagnostic_log(CommandCall& call) {
  ArgumentReader read(call);
  if (!read.ok()) return;
  respond_command_result(call.responder, desktop_reveal_diagnostic_log(call.app));
}

// Both are synchronous, so the dispatcher runs them within its own call, and the reveal holds that
// caller until its thread has ended.
constexpr CommandDefinition commands[] = {
    {"desktop_record_startup_outcome", CommandMode::sync, ReplyKind::command_result, &run_record_startup_outcome},
    {"desktop_reveal_diagnostic_log", CommandMode::sync, ReplyKind::command_result, &run_reveal_diagnostic_log},
};

}  // namespace

// The span refers to a static array and stays valid for the whole run.
std::span<const CommandDefinition> diagnostic_commands() { return commands; }

}  // namespace tavren
