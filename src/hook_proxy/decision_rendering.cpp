/*
 * Turns the daemon's JSON answer into the output text, error text and exit code for a harness, and
 * finds the canonical name of a hook event. render_daemon_answer chooses between three renderers:
 * copilot approvals, answers already in the agent's form, which are written out again as they are,
 * and policy answers, from which a new output is built. The last two reduce the answer to one
 * action word and end in finish, where harness, event and action together decide the exit code.
 * The functions share only constant tables, so calls do not affect each other.
 */
#include "hook_proxy/decision_rendering.h"

#include <array>
#include <utility>

#include "base/ascii.h"
#include "base/unicode_text.h"

namespace tavren::hook_proxy {
namespace {

// The order is the priority: when an event has several of these members, the first one with usable
// text wins.
constexpr std::array<std::string_view, 6> event_name_sources = {
    "hook_event_name", "hookEventName", "event", "eventName", "hook_name", "hookName"};

// The left side must be written as event_key would give it, in lower case without "_" or "-", or
// it can never match. The right side is the spelling that the event comparisons in this code
// expect.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> canonical_event_names = {{
    {"stop", "Stop"},
    {"pretooluse", "PreToolUse"},
    {"posttooluse", "PostToolUse"},
    {"sessionstart", "SessionStart"},
    {"notification", "Notification"},
    {"userpromptsubmit", "UserPromptSubmit"},
    {"userpromptsubmitted", "UserPromptSubmit"},
    {"permissionrequest", "PermissionRequest"},
    {"permissionrequestv2", "PermissionRequestV2"},
}};

// Exit code 2 needs a match in each of these three lists. A PermissionRequest, for example, is not
// a blocking event and so exits with 0 here even when it is denied.
constexpr std::array<std::string_view, 5> blocking_harnesses = {"pi", "omp", "kimi", "grok", "zcode"};
constexpr std::array<std::string_view, 2> blocking_events = {"UserPromptSubmit", "PreToolUse"};
constexpr std::array<std::string_view, 4> blocking_actions = {"block", "review", "sandbox-required",
                                                              "require-reapproval"};

constexpr std::string_view copilot_harness = "copilot";
constexpr std::string_view kimi_harness = "kimi";
constexpr std::string_view user_prompt_submit_event = "UserPromptSubmit";
constexpr std::string_view unreachable_word = "unreachable";

constexpr std::string_view approval_denial_text = "Orvel Tavren denied this approval request.";
constexpr std::string_view blocked_prompt_text_begin = "Orvel Tavren blocked this action (";
constexpr std::string_view blocked_prompt_text_end = ")";
constexpr std::string_view permission_decision_text_begin = "Orvel Tavren ";
constexpr std::string_view permission_decision_text_end = " this action";

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
  for (const std::string_view entry : set) {
    if (entry == value) return true;
  }
  return false;
}

using NodeId = JsonDocument::NodeId;

std::optional<NodeId> member(const JsonDocument& document, std::string_view key) {
  return document.member(document.root(), key);
}

// A member of another type is treated like an absent one, so callers need no separate type check.
std::optional<std::string> string_member(const JsonDocument& document, NodeId object, std::string_view key) {
  const auto value = document.member(object, key);
  if (!value || !document.is(*value, JsonKind::string)) return std::nullopt;
  return document.string_value(*value);
}

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// How a policy action maps to the permission decision of a tool event.
struct PermissionMapping {
  // When this is empty, neither a decision nor a reason is written for the tool event.
  std::optional<std::string_view> decision;
  // Tells when a reason goes along: not at all, only if it mentions "unreachable", or every time,
  // with a built text where the answer gives none.
  enum class Reason { none, only_unreachable, reason_or_default } reason = Reason::none;
};

// An action not named here gives the empty mapping, so the output then holds only the event name.
PermissionMapping permission_mapping(std::string_view action) {
  using Reason = PermissionMapping::Reason;
  if (action == "allow" || action == "warn") return {"allow", Reason::only_unreachable};
  if (action == "block") return {"deny", Reason::reason_or_default};
  if (action == "review" || action == "sandbox-required" || action == "require-reapproval") {
    return {"ask", Reason::reason_or_default};
  }
  return {};
}

// The output text is kept even when the exit code is 2; only kimi also gets the reason on the
// error stream.
HookProxyOutcome finish(std::string stdout_text, std::string_view harness, std::string_view event_name,
                        std::string_view action, std::string_view kimi_reason) {
  HookProxyOutcome outcome{std::move(stdout_text), {}, 0};
  if (is_blocking_decision(harness, event_name, action)) {
    outcome.exit_code = 2;
    if (harness == kimi_harness) outcome.stderr_text = std::string(kimi_reason);
  }
  return outcome;
}

HookProxyOutcome render_copilot_approval(const JsonDocument& answer) {
  // An answer that already has "behavior" is passed on whole. Without it the result is a denial,
  // and it is told through the output alone, with exit code 0.
  if (member(answer, "behavior")) return {answer.write(answer.root()), {}, 0};
  std::string message = decision_reason_text(answer);
  if (message.empty()) message = std::string(approval_denial_text);
  return {JsonObjectBuilder()
              .add_string("behavior", "deny")
              .add_boolean("interrupt", true)
              .add_string("message", message)
              .build(),
          {},
          0};
}

HookProxyOutcome render_agent_form(const JsonDocument& answer, std::string_view harness,
                                   std::string_view event_name) {
  // The action found here affects only the exit code and error text; the answer itself goes out
  // with its own members.
  std::string action = "allow";
  const auto specific = member(answer, "hookSpecificOutput");
  const auto decision = member(answer, "decision");
  std::optional<std::string> permission_decision;
  if (specific && answer.is(*specific, JsonKind::object)) {
    permission_decision = string_member(answer, *specific, "permissionDecision");
  }
  // A string permissionDecision takes precedence over "decision": with "allow" there and "block"
  // in "decision", the action stays "allow" and the exit code 0.
  if (permission_decision) {
    if (*permission_decision == "ask") {
      // "review" is one of the blocking actions, so an "ask" for PreToolUse makes a harness such
      // as grok get exit code 2.
      action = "review";
    } else if (*permission_decision == "deny") {
      action = "block";
    }
  } else if (decision && answer.is(*decision, JsonKind::string)) {
    const std::string value = answer.string_value(*decision);
    if (value == "deny" || value == "block") action = "block";
  }
  return finish(answer.write(answer.root()), harness, event_name, action, decision_reason_text(answer));
}

HookProxyOutcome render_policy_answer(const JsonDocument& answer, std::string_view harness,
                                      std::string_view event_name) {
  std::string action;
  // A value that is not a string is taken as its JSON text, so the number 5 becomes the action
  // "5"; null counts as absent.
  if (auto policy_action = optional_value_text(answer, member(answer, "policy_action"))) {
    action = std::move(*policy_action);
  } else {
    const auto proceed = member(answer, "continue");
    // Only a literal true lets the action proceed. A missing "continue", false or a string such as
    // "true" ends in "block".
    const bool proceeds = proceed && answer.is(*proceed, JsonKind::boolean) && answer.boolean_value(*proceed);
    action = proceeds ? "allow" : "block";
  }
  // An empty "reason" still counts as given, so permission_decision_reason is not consulted; the
  // default text below then takes its place where one is needed.
  std::optional<std::string> reason = optional_value_text(answer, member(answer, "reason"));
  if (!reason) reason = optional_value_text(answer, member(answer, "permission_decision_reason"));

  std::string output;
  if (event_name == user_prompt_submit_event) {
    if (is_blocking_action(action)) {
      // Without a reason, the action "review" gives "Orvel Tavren blocked this action (review)".
      const std::string text = non_empty(reason) ? *reason
                                                 : std::string(blocked_prompt_text_begin) + action +
                                                       std::string(blocked_prompt_text_end);
      output = JsonObjectBuilder().add_string("decision", "block").add_string("reason", text).build();
    } else {
      // A prompt that is not blocked gets an empty object, and any reason in the answer is
      // dropped.
      output = "{}";
    }
  } else {
    using Reason = PermissionMapping::Reason;
    const PermissionMapping mapping = permission_mapping(action);
    JsonObjectBuilder specific;
    specific.add_string("hookEventName", event_name);
    if (mapping.decision) {
      specific.add_string("permissionDecision", *mapping.decision);
      if (mapping.reason == Reason::only_unreachable) {
        // For "allow" and "warn" a reason is normally left out. One like "Daemon Unreachable" is
        // kept, since the search ignores ASCII case.
        if (non_empty(reason) && ascii_lower(*reason).find(unreachable_word) != std::string::npos) {
          specific.add_string("permissionDecisionReason", *reason);
        }
      } else if (mapping.reason == Reason::reason_or_default) {
        specific.add_string("permissionDecisionReason",
                            non_empty(reason) ? *reason
                                              : std::string(permission_decision_text_begin) + action +
                                                    std::string(permission_decision_text_end));
      }
    }
    output = JsonObjectBuilder().add_json("hookSpecificOutput", specific.build()).build();
  }
  return finish(std::move(output), harness, event_name, action, reason.value_or(std::string()));
}

}  // namespace

std::string hook_event_name(std::string_view hook_event) {
  // Only the top-level members matter; deeper content is checked but not kept.
  const auto document = JsonDocument::parse(hook_event, {.kept_depth = 1});
  if (!document || !document->is(document->root(), JsonKind::object)) return {};
  for (const std::string_view source : event_name_sources) {
    const auto value = string_member(*document, document->root(), source);
    // A member that is missing, blank or not a string does not end the search; the next name in
    // the list is tried.
    if (!value) continue;
    const std::string_view trimmed = trim_unicode_white_space(*value);
    if (trimmed.empty()) continue;
    // "pre_tool_use" gives the key "pretooluse" and so returns "PreToolUse", while an unknown
    // "my-event" comes back in its own spelling.
    const std::string key = event_key(*value);
    for (const auto& [known_key, canonical] : canonical_event_names) {
      if (known_key == key) return std::string(canonical);
    }
    return std::string(trimmed);
  }
  return {};
}

std::string event_key(std::string_view event_name) {
  std::string key;
  key.reserve(event_name.size());
  for (const char c : event_name) {
    if (c == '_' || c == '-') continue;
    // Letters are compared by range and not through the C locale, so bytes outside ASCII pass
    // unchanged on every system.
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return key;
}

bool is_blocking_harness(std::string_view harness) { return contains(blocking_harnesses, harness); }
bool is_blocking_action(std::string_view action) { return contains(blocking_actions, action); }

// The event name must already be canonical: "PreToolUse" matches, "pretooluse" does not.
bool is_blocking_decision(std::string_view harness, std::string_view event_name, std::string_view action) {
  return is_blocking_harness(harness) && contains(blocking_events, event_name) && is_blocking_action(action);
}

// An empty string gives an empty text, which is not the same as nothing; false gives "false".
std::optional<std::string> optional_value_text(const JsonDocument& document,
                                               std::optional<JsonDocument::NodeId> value) {
  if (!value || document.is(*value, JsonKind::null)) return std::nullopt;
  if (document.is(*value, JsonKind::string)) return document.string_value(*value);
  return document.write(*value);
}

std::string decision_reason_text(const JsonDocument& answer) {
  // An empty "reason" ends the search here with an empty text, while null moves on to the nested
  // reason.
  if (auto reason = optional_value_text(answer, member(answer, "reason"))) return std::move(*reason);
  const auto specific = member(answer, "hookSpecificOutput");
  if (specific && answer.is(*specific, JsonKind::object)) {
    if (auto text = string_member(answer, *specific, "permissionDecisionReason")) return std::move(*text);
  }
  return {};
}

HookProxyOutcome render_daemon_answer(const JsonDocument& answer, std::string_view harness,
                                      std::string_view event_name) {
  // This test must come first: a copilot approval whose answer also has "decision" would otherwise
  // be rendered in the agent's form.
  if (harness == copilot_harness && event_key(event_name).starts_with("permission")) {
    return render_copilot_approval(answer);
  }
  // Being present is enough, whatever the member's type, and it outranks a policy_action in the
  // same answer.
  if (member(answer, "hookSpecificOutput") || member(answer, "decision")) {
    return render_agent_form(answer, harness, event_name);
  }
  return render_policy_answer(answer, harness, event_name);
}

}  // namespace tavren::hook_proxy
