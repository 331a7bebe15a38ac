/*
 * Runs the Core's bootstrap command and turns its outcome, good or bad, into a snapshot for the
 * Desktop. The executable is resolved first, then run. Exit code zero leads to parsing and
 * checking the standard output; another code leads to a look at the standard error, to tell an old
 * Core from a command that failed. Failures travel upward as CoreError values and become a
 * snapshot only in the last step, so loading gives its caller a snapshot either way.
 */
#include "core/core_bootstrap.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/unicode_text.h"
#include "base/utf8.h"
#include "core/core_process.h"
#include "core/core_version.h"
#include "core/rfc3339.h"

namespace tavren {
namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> bootstrap_arguments = {"desktop", "bootstrap", "--json"};

constexpr std::string_view contract_mismatch_detail = "The response did not match the Desktop contract.";
constexpr std::string_view no_contract_message =
    "The installed Orvel Tavren Core does not provide the Desktop bootstrap contract.";
constexpr std::string_view unsupported_version_message = "This Orvel Tavren Core version is not compatible with Desktop.";

// A Core without the bootstrap command says so with one of these (in its lower-cased standard
// error), together with the command's name.
constexpr std::array<std::string_view, 4> unknown_command_words = {
    "invalid choice", "unrecognized arguments", "unrecognized command", "unknown command"};
constexpr std::string_view bootstrap_command_word = "desktop";

// Both parts are required: "invalid choice: 'desktop'" matches, while "unrecognized arguments:
// --json" alone does not name the command and counts as an ordinary failure.
bool names_unknown_desktop_command(std::string_view standard_error) {
  const std::string text = ascii_lower(trim_unicode_white_space(decode_utf8_lossy(standard_error)));
  const bool unknown = std::ranges::any_of(unknown_command_words, [&](std::string_view word) {
    return text.find(word) != std::string::npos;
  });
  return unknown && text.find(bootstrap_command_word) != std::string::npos;
}

// A Core that does not know the bootstrap command: its version when it tells one in the time left,
// else a Core without the contract.
CoreError old_core_error(const std::filesystem::path& executable, std::chrono::nanoseconds time_left) {
  if (time_left <= std::chrono::nanoseconds::zero()) return CoreError::unsupported_contract();
  // The probe gets the shorter of its own limit and the time left, so it cannot stretch the
  // caller's deadline.
  auto version = probe_core_version(executable, std::min<std::chrono::nanoseconds>(core_deadline::version, time_left));
  // A failed probe is not reported as such; what matters to the caller is that the contract is
  // missing.
  if (!version) return CoreError::unsupported_contract();
  return CoreError::unsupported_version(std::move(*version));
}

CoreResult<CoreBootstrap> read_bootstrap_contract(std::string_view standard_output) {
  auto bootstrap = parse_core_bootstrap(standard_output);
  if (!bootstrap) return std::unexpected(CoreError::invalid_json(std::string(contract_mismatch_detail)));
  // The schema is checked before the version, so a Core with another schema is reported as lacking
  // the contract, whatever version it states.
  if (bootstrap->schema != core_bootstrap_schema) return std::unexpected(CoreError::unsupported_contract());
  if (auto supported = check_supported_core_version(bootstrap->core_version); !supported) {
    return std::unexpected(supported.error());
  }
  // A time given by the Core is kept; the local clock only fills the gap, so a successful result
  // has one.
  if (!bootstrap->observed_at) bootstrap->observed_at = format_rfc3339_utc(std::chrono::system_clock::now());
  return std::move(*bootstrap);
}

std::uint64_t milliseconds_since(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // The clamp comes before the cast, since a negative count would turn into a huge unsigned
  // number. Parts of a millisecond are cut off: 1.9 ms counts as 1.
  return static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(0, elapsed.count()));
}

// Two kinds mean that a Core answered but does not fit, and give an incompatible snapshot. The
// other kinds give an unavailable one with the error's own message.
DesktopSnapshot snapshot_of_failure(const CoreError& error, const DesktopPreferences& preferences,
                                    const CoreUpdateStatus& core_update) {
  switch (error.kind) {
    case CoreErrorKind::unsupported_contract:
      return incompatible_snapshot(no_contract_message, std::nullopt, preferences, core_update);
    case CoreErrorKind::unsupported_version:
      // For this kind the error's text is passed on as the Core's version, so it has to hold the
      // version and not a message.
      return incompatible_snapshot(unsupported_version_message, error.text, preferences, core_update);
    default: {
      DesktopSnapshot snapshot = unavailable_snapshot(core_error_message(error), preferences);
      // The unavailable snapshot is built without the update status, so it is added here to keep
      // it from being lost.
      snapshot.core_update = core_update;
      return snapshot;
    }
  }
}

}  // namespace

CoreResult<CoreBootstrap> run_core_bootstrap(const std::filesystem::path& executable,
                                             std::chrono::nanoseconds deadline) {
  // Taken before the command starts, so that a version probe afterwards is charged for the time
  // already used: with a deadline of 10 s and a command that took 4 s, it gets at most 6 s.
  const auto start = Clock::now();
  auto output = run_core_command(executable, bootstrap_arguments, deadline);
  if (!output) return std::unexpected(output.error());
  // With exit code zero the standard error is not looked at; the output alone decides.
  if (output->exit_code == 0) return read_bootstrap_contract(output->standard_output);
  if (names_unknown_desktop_command(output->standard_error)) {
    return std::unexpected(old_core_error(executable, deadline - (Clock::now() - start)));
  }
  return std::unexpected(CoreError::command_failed(core_command_failed_detail()));
}

// The caller names the executable, so nothing is resolved here, and the selection in use is not
// consulted.
CoreResult<CoreBootstrap> probe_core_bootstrap(const std::filesystem::path& executable) {
  return run_core_bootstrap(executable, core_deadline::bootstrap_probe);
}

// The deadline is handed to the bootstrap command alone; resolving the executable comes before it
// and is not counted against it.
CoreResult<ResolvedCoreBootstrap> resolve_and_bootstrap_core(std::chrono::seconds deadline) {
  auto selection = resolve_core_executable();
  if (!selection) return std::unexpected(selection.error());
  auto bootstrap = run_core_bootstrap(selection->path, deadline);
  if (!bootstrap) return std::unexpected(bootstrap.error());
  // The selection goes back with the answer because the load result reports which source the
  // executable came from.
  return ResolvedCoreBootstrap{std::move(*bootstrap), std::move(*selection)};
}

SnapshotLoadResult load_snapshot_from_core(const DesktopPreferences& preferences,
                                           const CoreUpdateStatus& core_update) {
  const auto start = Clock::now();
  auto resolved = resolve_and_bootstrap_core(core_deadline::bootstrap);
  SnapshotLoadResult result;
  // Measured before the branch, so success and failure both report the time for resolving and
  // running, without the building of the snapshot.
  result.elapsed_ms = milliseconds_since(start);
  result.deadline_ms = snapshot_load_deadline_ms;
  if (resolved) {
    result.snapshot = snapshot_from_bootstrap(std::move(resolved->bootstrap), preferences);
    result.snapshot.core_update = core_update;
    // Set only on success, just as the support code is set only on failure; the other field keeps
    // its default.
    result.runtime_source = resolved->selection.source;
    return result;
  }
  result.snapshot = snapshot_of_failure(resolved.error(), preferences, core_update);
  result.support_code = std::string(core_error_support_code(resolved.error()));
  return result;
}

}  // namespace tavren
