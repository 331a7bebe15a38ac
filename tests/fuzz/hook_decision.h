#pragma once

// What every decision the hook proxy prints must be, whatever the event or the daemon said.

#include <array>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "hook_proxy/decision_rendering.h"
#include "hook_proxy/hook_json.h"

namespace tavren::fuzz {

inline constexpr std::array<std::string_view, 10> hook_harnesses = {
    "copilot", "grok", "hermes", "openclaw", "kimi", "pi", "omp", "zcode", "cursor", "unknown"};

// One JSON object on standard output, which the proxy's own strict reader reads back; exit code
// 0, or 2 for a blocking decision; standard error only beside a blocking decision.
inline void check_decision(const hook_proxy::HookProxyOutcome& outcome) {
  const auto printed = hook_proxy::JsonDocument::parse(outcome.stdout_text);
  check(printed && printed->is(printed->root(), hook_proxy::JsonKind::object),
        "a decision is one JSON object on standard output", outcome.stdout_text);
  check(nlohmann_accepts(outcome.stdout_text) != false, "a decision is JSON for other readers too",
        outcome.stdout_text);
  check(outcome.exit_code == 0 || outcome.exit_code == 2, "a decision exits with 0 or 2", outcome.stdout_text);
  check(outcome.stderr_text.empty() || outcome.exit_code == 2, "standard error only beside a blocking decision",
        outcome.stderr_text);
}

}  // namespace tavren::fuzz
