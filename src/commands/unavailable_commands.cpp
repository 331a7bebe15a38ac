#include "commands/unavailable_commands.h"

namespace tavren {
namespace {

constexpr std::string_view unavailable_suffix = " is not available in this build yet.";

}  // namespace

// Every command of the page is provided by its module in this build, so the list is empty.
std::span<const CommandDefinition> unavailable_commands() { return {}; }

std::string command_unavailable_text(std::string_view name) {
  return std::string(name) + std::string(unavailable_suffix);
}

}  // namespace tavren
