/*
 * Decides what a harness is told when no review was available, from the hook event and the harness
 * name alone. fallback_decision gets the event's name, classifies its key, and then lets the event
 * through, tells the harness to continue, or denies it in the JSON shape that harness uses. A
 * named event that no rule knows is denied as an action, while one without a name is let through.
 * Both denial functions take a ready event name, so they can also be called without the
 * classification.
 */
#include "hook_proxy/fallback_decision.h"

#include <array>
#include <string>

#include "hook_proxy/hook_json.h"

namespace tavren::hook_proxy {
namespace {

constexpr std::string_view action_pause_text =
    "Orvel Tavren paused this action because native review was unavailable.";
constexpr std::string_view approval_pause_text =
    "Orvel Tavren paused this approval because native review was unavailable.";

// Keys are compared whole and must be in the form event_key gives, so "stop" does not cover a
// longer key that begins with it.
constexpr std::array<std::string_view, 13> continue_event_keys = {
    "stop",          "taskstart",       "taskerror",        "sessionend",       "subagentend",
    "sessionstart",  "subagentstop",    "notification",     "subagentstart",    "sessionshutdown",
    "userpromptsubmit", "permissiondenied", "userpromptsubmitted"};

constexpr std::string_view blocked_action = "block";

// For "Stop" this gives {"continue":true,"hookSpecificOutput":{"hookEventName":"Stop"}}. The inner
// object goes in as JSON; as a string it would arrive quoted.
std::string continue_object(std::string_view event_name) {
  return JsonObjectBuilder()
      .add_boolean("continue", true)
      .add_json("hookSpecificOutput", JsonObjectBuilder().add_string("hookEventName", event_name).build())
      .build();
}

}  // namespace

FallbackClass classify_fallback_event(std::string_view key) {
  // The key is also empty when the name consists only of "_" and "-".
  if (key.empty() || key.starts_with("after")) return FallbackClass::let_through;
  // Found anywhere in the key, so "posttoolusefailure" proceeds as well as "posttooluse".
  if (key.find("posttool") != std::string_view::npos) return FallbackClass::proceed;
  // This list must be searched before the prefix test below, or "permissiondenied" would be
  // treated as an approval to deny.
  for (const std::string_view entry : continue_event_keys) {
    if (entry == key) return FallbackClass::proceed;
  }
  if (key.starts_with("permission")) return FallbackClass::deny_approval;
  // The default is the strict one: "pretooluse" ends here, and so does any key added later without
  // a rule.
  return FallbackClass::deny_action;
}

HookProxyOutcome fallback_decision(std::string_view hook_event, std::string_view harness) {
  const std::string event_name = hook_event_name(hook_event);
  // The key serves only to classify; the outputs carry the event name itself.
  switch (classify_fallback_event(event_key(event_name))) {
    case FallbackClass::let_through: return {"{}", {}, 0};
    case FallbackClass::proceed: return {continue_object(event_name), {}, 0};
    case FallbackClass::deny_approval: return deny_approval_fallback(harness, event_name);
    case FallbackClass::deny_action: break;
  }
  return deny_action_fallback(harness, event_name);
}

HookProxyOutcome deny_action_fallback(std::string_view harness, std::string_view event_name) {
  std::string output;
  if (harness == "hermes") {
    output = JsonObjectBuilder().add_string("decision", "block").add_string("reason", action_pause_text).build();
  } else if (harness == "copilot") {
    output = JsonObjectBuilder()
                 .add_string("permissionDecision", "deny")
                 .add_string("permissionDecisionReason", action_pause_text)
                 .build();
  } else if (harness == "kimi" || harness == "zcode") {
    output = JsonObjectBuilder()
                 .add_json("hookSpecificOutput", JsonObjectBuilder()
                                                     .add_string("hookEventName", event_name)
                                                     .add_string("permissionDecision", "deny")
                                                     .add_string("permissionDecisionReason", action_pause_text)
                                                     .build())
                 .build();
  } else {
    // pi, omp, grok and openclaw
    output = JsonObjectBuilder().add_string("decision", "deny").add_string("reason", action_pause_text).build();
  }
  HookProxyOutcome outcome{std::move(output), {}, 0};
  // The denial in the output does not depend on this test. For PreToolUse, kimi gets exit code 2
  // and hermes gets 0, as hermes is not a blocking harness.
  if (is_blocking_decision(harness, event_name, blocked_action)) {
    outcome.exit_code = 2;
    if (harness == "kimi") outcome.stderr_text = std::string(action_pause_text);
  }
  return outcome;
}

// Both shapes leave the exit code at 0, so the harness learns of the denial from the output text
// alone.
HookProxyOutcome deny_approval_fallback(std::string_view harness, std::string_view event_name) {
  if (harness == "copilot") {
    return {JsonObjectBuilder()
                .add_string("behavior", "deny")
                .add_boolean("interrupt", true)
                .add_string("message", approval_pause_text)
                .build(),
            {},
            0};
  }
  // Built first because it is nested as an object inside hookSpecificOutput; the same pause text
  // appears again as the outer stopReason.
  const std::string decision =
      JsonObjectBuilder().add_string("behavior", "deny").add_string("message", approval_pause_text).build();
  return {JsonObjectBuilder()
              .add_boolean("continue", false)
              .add_json("hookSpecificOutput", JsonObjectBuilder()
                                                  .add_json("decision", decision)
                                                  .add_string("hookEventName", event_name)
                                                  .build())
              .add_string("stopReason", approval_pause_text)
              .build(),
          {},
          0};
}

}  // namespace tavren::hook_proxy
