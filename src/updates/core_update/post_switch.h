#pragma once

// The work around a switch of the Core: a daemon that still runs another version is stopped, the
// coding agents' hooks are reinstalled through the new Core, and on a second launch the warmup
// outcome is renewed once a stale daemon was retired.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"
#include "core/core_process.h"
#include "updates/core_update/types.h"

namespace tavren {

class ApplicationHandle;
class CoreUpdateController;

// The harnesses whose hooks are reinstalled, in order, and the lowest Core that takes them all in
// one `install` call.
inline constexpr std::string_view rebind_harnesses[] = {"cursor", "omp"};
inline constexpr std::string_view single_install_min_version = "3.0.101";
// The daemon's state file in the Core home, and the most of it that is read.
inline constexpr std::string_view daemon_state_file_name = "daemon-state.json";
inline constexpr std::size_t daemon_state_byte_limit = 65536;

// The Core through the command runner with the install deadline (180 s) and no extra variables.
CoreResult<CoreCommandOutput> run_core_install_command(const std::filesystem::path& executable,
                                                       const std::vector<std::string>& arguments);

// A failed `install` reply: kind 10 (a fresh approval is needed) when the JSON reply's `error`
// begins with "approval_gate_", else kind 11; the detail is the reply's `message`, else the
// standard error on one line, else the standard output on one line.
CoreUpdateError parse_core_json_error(std::string_view harness, std::string_view standard_output,
                                      std::string_view standard_error);

// Stops the Core daemon when a managed Core is in use and the daemon's state file does not name
// the pointer's version. True (and "stale_daemon_retired" recorded) when `daemon stop --json`
// exits with code 0.
bool retire_stale_daemon(ApplicationHandle& app);

// Reinstalls the agents' hooks through the Core when a rebind is pending (taking the flag), not
// for an override Core. A failure is recorded once as "hook_rebind" and not retried.
void rebind_protected_apps(ApplicationHandle& app, CoreUpdateController& controller);

// What the second launch does after a stale daemon was retired, beyond the hook rebind: the
// bootstrap of the resolved Core published as the warmup outcome, the tray and the window
// following it. Given by the application layer; empty: nothing more.
using PostSwitchRenewal = std::function<void(ApplicationHandle&)>;

// The body of the thread a second launch starts.
void run_post_switch_worker(ApplicationHandle& app, const PostSwitchRenewal& renewal);

}  // namespace tavren
