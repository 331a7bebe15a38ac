#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"
#include "platform/environment.h"

namespace tavren {

// What one Core child process gave back. The two byte buffers together hold at most
// `core_output_budget_bytes`. The exit code has no meaning here: each caller decides what it means.
struct CoreCommandOutput {
  std::string standard_output;  // raw bytes, not decoded
  std::string standard_error;   // raw bytes, not decoded
  std::int32_t exit_code = 0;   // as the system reports it; 128 + signal number when a signal ended the child
};

// The most output both streams of one Core command may carry together: 2 MiB.
inline constexpr std::uint64_t core_output_budget_bytes = 2'097'152;

// Every Core child finds this variable set to "1" (an extra variable of that name replaces it).
inline constexpr std::string_view core_child_marker_variable = "ORVEL_TAVREN_DESKTOP";

// The deadlines of the Core commands; each caller passes its own, and the values are part of the
// contract with the Core.
namespace core_deadline {
using std::chrono::seconds;
// `desktop bootstrap --json`: in the snapshot refresh after a Core update check.
inline constexpr seconds bootstrap_probe{5};
// `desktop bootstrap --json`: when the dashboard command renews the dashboard session.
inline constexpr seconds dashboard_bootstrap{60};
// `desktop bootstrap --json`: every other caller; in the warmup the smaller of this and the time
// left of the warmup's overall deadline.
inline constexpr seconds bootstrap{75};
// The warmup does not run the bootstrap at all with less than this left.
inline constexpr seconds warmup_bootstrap_minimum{5};
// `desktop status --json`.
inline constexpr seconds status{8};
// `daemon stop --json`.
inline constexpr seconds daemon_stop{8};
// `--version`.
inline constexpr seconds version{90};
// `install <harness>... --json`.
inline constexpr seconds install{180};
// `run_core_action`: `settings approval-password status --json` and `doctor --json`.
inline constexpr seconds action{180};
}  // namespace core_deadline

// Runs the Core executable once with an argument vector (never through a shell) and collects both
// output streams until the child has ended and both streams are closed. The child's standard input
// is the null device; its environment is this process's without the request-signing secret, with
// ORVEL_TAVREN_DESKTOP=1 and then each extra variable in order. It inherits no descriptor but its
// standard streams and leads its own process group, which ends with the Desktop
// (platform::end_child_groups_of_this_process). The calling thread waits for the child and its
// streams together and looks at the budget and the deadline at least every 15 ms.
//
// Gives the output, or kind 3 (`core_timeout`) when the child, or something it left holding its
// output, still runs at the deadline (counted from the start; the child's whole process group is
// then ended), kind 4 (`core_output_too_large`) when both streams together pass 2 MiB (the child's
// group is ended, also when the child itself has ended), or kind 5 (`core_command_failed`) with a
// detail when it cannot be started or watched (a started child is ended with its group). A command
// that succeeds leaves its group alone: what the child started and let go of its output (a daemon)
// goes on running. Partial output is never returned. Returns within about 15 ms of the
// deadline, plus the moment the system takes to end the child.
CoreResult<CoreCommandOutput> run_core_command(const std::filesystem::path& executable,
                                               const std::vector<std::string>& arguments,
                                               std::chrono::nanoseconds deadline,
                                               const std::vector<platform::EnvironmentVariable>& extra_environment = {});

// Resolves the Core (resolve_core_executable) and runs it with `core_deadline::action` and no
// extra variables; a resolution failure is returned as it is and nothing is started.
CoreResult<CoreCommandOutput> run_core_action(const std::vector<std::string>& arguments);

}  // namespace tavren
