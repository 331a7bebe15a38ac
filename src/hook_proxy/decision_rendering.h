#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hook_proxy/hook_json.h"

namespace tavren::hook_proxy {

// The decision of one hook-proxy run: written unchanged to the standard streams, then the process
// exits with `exit_code` (0, or 2 for a blocking decision).
struct HookProxyOutcome {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;

  bool operator==(const HookProxyOutcome&) const = default;
};

// The hook event's name: the first non-blank name member of the event object, canonical where
// its event key is known, else trimmed; empty when the event is not a JSON object or names nothing.
std::string hook_event_name(std::string_view hook_event);

// The name with every "_" and "-" removed and ASCII letters lowered.
std::string event_key(std::string_view event_name);

bool is_blocking_harness(std::string_view harness);
bool is_blocking_action(std::string_view action);
bool is_blocking_decision(std::string_view harness, std::string_view event_name, std::string_view action);

// Nothing for an absent value or null, the string itself for a string, else the compact JSON text.
std::optional<std::string> optional_value_text(const JsonDocument& document,
                                               std::optional<JsonDocument::NodeId> value);

// `reason` when it gives a text, else `hookSpecificOutput.permissionDecisionReason` when that is a
// string, else empty.
std::string decision_reason_text(const JsonDocument& answer);

// The daemon's answer (the root of `answer`, a JSON object) in the shape the harness expects.
HookProxyOutcome render_daemon_answer(const JsonDocument& answer, std::string_view harness,
                                      std::string_view event_name);

}  // namespace tavren::hook_proxy
