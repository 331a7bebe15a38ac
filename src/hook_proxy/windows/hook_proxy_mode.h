#pragma once

#include <windows.h>

#include <optional>
#include <span>
#include <string>

namespace tavren::hook_proxy {

// The command-line items of a Windows process in UTF-8, item 0 being the program. An item that
// has no lossless UTF-8 form (an unpaired surrogate in its UTF-16 text) is none.
using CommandLineItems = std::span<const std::optional<std::string>>;

// True when item 1 is exactly the hook-proxy switch.
bool is_hook_proxy_command_line(CommandLineItems items);

// The whole hook-proxy mode on Windows: checks the command line, reads the event from the input
// handle, writes the decision to the output handles and gives the process exit code.
int run_hook_proxy_mode(CommandLineItems items, HANDLE input, HANDLE output, HANDLE error);

}  // namespace tavren::hook_proxy
