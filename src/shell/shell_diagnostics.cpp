#include "shell/shell_diagnostics.h"

namespace tavren {

void record_shell_diagnostic_event(const ApplicationHandle&, std::string_view, std::string_view,
                                   std::optional<std::string_view>, std::optional<std::uint64_t>,
                                   std::optional<std::string_view>) {
  // The diagnostic log is not part of this build yet: nothing is recorded.
}

}  // namespace tavren
