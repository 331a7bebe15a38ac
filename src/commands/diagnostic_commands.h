#pragma once

// The front end and the local diagnostic log: the start-up outcome that ended on the recovery
// screen, and the reveal of the log in the system file manager.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "commands/command_definition.h"
#include "commands/command_result.h"

namespace tavren {

class ApplicationHandle;

// Records the "startup_outcome" event when the reason, the status and the elapsed time are all of
// the fixed vocabulary (reasons "timed-out", "repair-failed", "invalid-session",
// "missing-session", "navigation-failed"; the six runtime states; 0 to 120000 ms); anything else
// is answered with ok false and nothing is recorded.
CommandResult desktop_record_startup_outcome(const ApplicationHandle& app, std::string_view reason,
                                             std::uint64_t elapsed_ms, std::string_view status);

// What shows the log file in the file manager: nothing, or the user text of the failed step.
using DiagnosticLogReveal = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// On the main thread: records the request, forms the log's path, and runs the reveal on the
// thread "orvel-tavren-diagnostic-reveal", waiting for it; records "revealed" or, with the code
// "diagnostic_reveal_failed", "failed". A failed reveal's answer names the log's path after the
// failure text, so the user can still find the file.
CommandResult desktop_reveal_diagnostic_log(const ApplicationHandle& app);
// The same with another reveal (tests).
CommandResult desktop_reveal_diagnostic_log(const ApplicationHandle& app, const DiagnosticLogReveal& reveal);

// desktop_record_startup_outcome, desktop_reveal_diagnostic_log.
std::span<const CommandDefinition> diagnostic_commands();

}  // namespace tavren
