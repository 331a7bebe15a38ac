#pragma once

// Where the shell's plain code records its diagnostic events. Forwards to the diagnostic log once
// that module is part of the build; until then the events are dropped.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavren {

class ApplicationHandle;

// The same fields as a diagnostic event without extras. Never fails toward its caller.
void record_shell_diagnostic_event(const ApplicationHandle& app, std::string_view event, std::string_view outcome,
                                   std::optional<std::string_view> code, std::optional<std::uint64_t> duration_ms,
                                   std::optional<std::string_view> detail);

}  // namespace tavren
