#pragma once

#include <optional>
#include <string_view>

#include "hook_proxy/decision_rendering.h"

namespace tavren::hook_proxy {

// The first command-line item that selects the hook-proxy mode.
inline constexpr std::string_view hook_proxy_switch = "__tavren-hook-proxy";

inline constexpr int misuse_exit_code = 125;
inline constexpr std::size_t max_launcher_config_bytes = 128 * 1024;
inline constexpr std::size_t max_hook_event_bytes = 1024 * 1024;

// One hook event from the configuration text to the decision; nothing when the configuration is
// rejected. Once it is accepted there is always a decision: the daemon's, or the fallback.
std::optional<HookProxyOutcome> run_hook_proxy(std::string_view launcher_config, std::string_view hook_event);

// True when the command line asks for the hook-proxy mode (item 1 is the switch exactly).
bool is_hook_proxy_command_line(int argc, const char* const* argv);

// The standard streams of one hook-proxy run.
struct StandardStreams {
  int input = 0;
  int output = 1;
  int error = 2;
};

// The whole hook-proxy mode: checks the command line, reads the event from the input stream,
// writes the decision to the output streams and gives the process exit code.
int run_hook_proxy_mode(int argc, const char* const* argv, StandardStreams streams = {});

}  // namespace tavren::hook_proxy
