/*
 * Pins what fallback_decision answers on its own, given only the raw event text and the harness
 * name. Three kinds of answer are covered: events that are let through or continued, approval
 * requests that are denied, and actions that are paused. Each test compares the whole
 * HookProxyOutcome (stdout text, stderr text, exit code) exactly, so key order and spacing in the
 * JSON count as part of the contract. The small builders at the top make the input events and the
 * expected texts.
 */
#include "hook_proxy/fallback_decision.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace tavren::hook_proxy {
namespace {

constexpr std::array<const char*, 8> harnesses = {"copilot", "grok", "hermes", "openclaw", "kimi", "pi", "omp", "zcode"};
const std::string action_pause = "Orvel Tavren paused this action because native review was unavailable.";
const std::string approval_pause = "Orvel Tavren paused this approval because native review was unavailable.";

// The name is spliced in without escaping, so pass only names that need no JSON escapes.
std::string event(const std::string& name) { return R"({"hook_event_name":")" + name + R"("})"; }
std::string proceed(const std::string& name) {
  return R"({"continue":true,"hookSpecificOutput":{"hookEventName":")" + name + R"("}})";
}

TEST(FallbackDecision, LetThroughAndContinueForEveryHarness) {
  struct Case {
    std::string event;
    std::string stdout_text;
  };
  // "{}" is expected when no event name can be read, and also for the two after-edit and
  // after-shell names. Other names get a continue answer that carries the event name:
  // post_tool_use comes back as PostToolUse, while permission_denied comes back unchanged and
  // isn't treated as an approval request.
  const Case cases[] = {
      {"not json", "{}"},
      {R"({"tool":"bash"})", "{}"},
      {"", "{}"},
      {event("afterFileEdit"), "{}"},
      {event("after_shell_execution"), "{}"},
      {event("PostToolUse"), proceed("PostToolUse")},
      {event("PostToolUseFailure"), proceed("PostToolUseFailure")},
      {event("post_tool_use"), proceed("PostToolUse")},
      {event("Stop"), proceed("Stop")},
      {event("UserPromptSubmit"), proceed("UserPromptSubmit")},
      {event("userPromptSubmitted"), proceed("UserPromptSubmit")},
      {event("SessionStart"), proceed("SessionStart")},
      {event("Notification"), proceed("Notification")},
      {event("permission_denied"), proceed("permission_denied")},
      {event("SubagentStop"), proceed("SubagentStop")},
      {event("session-shutdown"), proceed("session-shutdown")},
      {event("taskError"), proceed("taskError")},
  };
  for (const char* harness : harnesses) {
    for (const Case& c : cases) {
      EXPECT_EQ(fallback_decision(c.event, harness), (HookProxyOutcome{c.stdout_text, "", 0})) << harness << " " << c.event;
    }
  }
}

TEST(FallbackDecision, ApprovalRequestsAreDenied) {
  // Copilot's denial is flat and has no event name; the other harnesses get it nested, with the
  // reason given twice.
  const std::string copilot =
      R"({"behavior":"deny","interrupt":true,"message":")" + approval_pause + R"("})";
  auto others = [](const std::string& name) {
    return R"({"continue":false,"hookSpecificOutput":{"decision":{"behavior":"deny","message":")" + approval_pause +
           R"("},"hookEventName":")" + name + R"("},"stopReason":")" + approval_pause + R"("})";
  };
  for (const char* harness : harnesses) {
    // The loop variable is a std::string, not a const char*, so the == below compares text and not
    // pointers.
    for (const std::string name : {"PermissionRequest", "permission_request_v2", "PermissionAsk"}) {
      const HookProxyOutcome outcome = fallback_decision(event(name), harness);
      const std::string canonical = name == "permission_request_v2" ? "PermissionRequestV2" : name;
      const std::string expected = std::string(harness) == "copilot" ? copilot : others(canonical);
      EXPECT_EQ(outcome, (HookProxyOutcome{expected, "", 0})) << harness << " " << name;
    }
  }
}

TEST(FallbackDecision, ActionsArePausedInEachHarnessShape) {
  const std::string decision_deny = R"({"decision":"deny","reason":")" + action_pause + R"("})";
  const std::string decision_block = R"({"decision":"block","reason":")" + action_pause + R"("})";
  const std::string top_level = R"({"permissionDecision":"deny","permissionDecisionReason":")" + action_pause + R"("})";
  auto specific = [](const std::string& name) {
    return R"({"hookSpecificOutput":{"hookEventName":")" + name +
           R"(","permissionDecision":"deny","permissionDecisionReason":")" + action_pause + R"("}})";
  };
  struct Case {
    const char* harness;
    const char* event_name;
    std::string stdout_text;
    std::string stderr_text;
    int exit_code;
  };
  // The exit code depends on both harness and event: pi gives 2 for PreToolUse but 0 for
  // BeforeShellExecution with the same stdout. Kimi also repeats the reason on stderr, but only
  // for PreToolUse.
  const Case cases[] = {
      {"pi", "PreToolUse", decision_deny, "", 2},
      {"omp", "PreToolUse", decision_deny, "", 2},
      {"grok", "PreToolUse", decision_deny, "", 2},
      {"openclaw", "PreToolUse", decision_deny, "", 0},
      {"hermes", "PreToolUse", decision_block, "", 0},
      {"copilot", "PreToolUse", top_level, "", 0},
      {"kimi", "PreToolUse", specific("PreToolUse"), action_pause, 2},
      {"zcode", "PreToolUse", specific("PreToolUse"), "", 2},
      {"pi", "BeforeShellExecution", decision_deny, "", 0},
      {"kimi", "BeforeShellExecution", specific("BeforeShellExecution"), "", 0},
      {"zcode", "pre-tool-use", specific("PreToolUse"), "", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fallback_decision(event(c.event_name), c.harness),
              (HookProxyOutcome{c.stdout_text, c.stderr_text, c.exit_code}))
        << c.harness << " " << c.event_name;
  }
}

}  // namespace
}  // namespace tavren::hook_proxy
