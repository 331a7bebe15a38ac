#pragma once

// The commands that this build does not provide yet. Each reads its arguments as the finished
// command will (so a call is rejected the same way), then answers "<name> is not available in
// this build yet.": as a failed CommandResult or as a rejection, by its reply kind. A module that
// provides one of them takes its line out of the list (unavailable_commands.cpp).

#include <span>
#include <string>
#include <string_view>

#include "commands/command_definition.h"

namespace tavren {

std::span<const CommandDefinition> unavailable_commands();

// "<name> is not available in this build yet."
std::string command_unavailable_text(std::string_view name);

}  // namespace tavren
