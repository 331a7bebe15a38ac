/*
 * Checks how a daemon's JSON answer becomes what the calling agent receives: text for stdout, text
 * for stderr and an exit code. The first tests cover the helpers that find an event's name, fold a
 * name into a key and turn a JSON value into text. The others send whole answers through
 * render_daemon_answer by way of RenderCase and check, grouped by form: approval requests, answers
 * that already carry a decision and are written back, and policy answers from which a decision is
 * built. Exit code 2 is the blocking result; whether a denial leads to it depends on the harness
 * and the event.
 */
#include "hook_proxy/decision_rendering.h"

#include <gtest/gtest.h>

namespace tavren::hook_proxy {
namespace {

TEST(DecisionRendering, HookEventName) {
  struct Case {
    const char* event;
    const char* name;
  };
  // A value that is blank or not a string is passed over for the next known key, so "  " gives way
  // to event and 7 to hookEventName; hook_name is not a known key. Known names are brought to one
  // spelling, as pre_tool_use to PreToolUse, while others are only trimmed, as afterFileEdit
  // shows. Of a repeated key the last value counts, so the empty second one hides PreToolUse. A
  // no-break space counts as blank, and input that is not exactly one JSON object gives an empty
  // name.
  const Case cases[] = {
      {R"({"hook_event_name":"PreToolUse"})", "PreToolUse"},
      {R"({"hook_event_name":"  ","event":"pre_tool_use"})", "PreToolUse"},
      {R"({"hookName":"user-prompt-submitted"})", "UserPromptSubmit"},
      {R"({"eventName":"BeforeShellExecution"})", "BeforeShellExecution"},
      {R"({"event":"  afterFileEdit \n"})", "afterFileEdit"},
      {R"({"event":" Stop "})", "Stop"},
      {R"({"hookEventName":"PERMISSION_REQUEST_V2"})", "PermissionRequestV2"},
      {R"({"hook_name":"x","event":"y"})", "y"},
      {R"({"hook_event_name":7,"hookEventName":"Notification"})", "Notification"},
      {R"({"hook_event_name":"PreToolUse","hook_event_name":""})", ""},
      {R"({"hook_event_name":"\u00a0"})", ""},
      {R"({"tool":"bash"})", ""},
      {R"(["PreToolUse"])", ""},
      {R"("PreToolUse")", ""},
      {"not json", ""},
      {"", ""},
      {R"({"event":"Stop"} trailing)", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hook_event_name(c.event), c.name) << c.event;
}

TEST(DecisionRendering, EventNameOfADeeplyNestedEventIsStillFound) {
  // A parser that recursed once per level could run out of stack at 300000 nested arrays. The name
  // stands after them, so the parser has to get through the whole value to find it.
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  EXPECT_EQ(hook_event_name(R"({"tool_input":)" + deep + R"(,"hook_event_name":"PreToolUse"})"), "PreToolUse");
}

TEST(DecisionRendering, EventKey) {
  struct Case {
    const char* name;
    const char* key;
  };
  // Folding lowers ASCII letters and drops underscores and hyphens, and leaves the rest alone: the
  // spaces around Stop stay, since trimming belongs to hook_event_name, and the two bytes of the
  // accented capital are unchanged.
  const Case cases[] = {
      {"PreToolUse", "pretooluse"}, {"pre_tool-use", "pretooluse"}, {" Stop ", " stop "}, {"\xC3\x89vent", "\xC3\x89vent"}};
  for (const Case& c : cases) EXPECT_EQ(event_key(c.name), c.key) << c.name;
}

TEST(DecisionRendering, OptionalValueText) {
  struct Case {
    const char* answer;
    std::optional<std::string> text;
  };
  // A missing member and a null both give no text, which is distinct from the empty text of an
  // empty string. Arrays and objects become compact JSON with sorted keys, so b before a comes out
  // as a before b.
  const Case cases[] = {
      {R"({"v":"text"})", "text"}, {R"({"v":""})", ""},       {R"({"v":null})", std::nullopt},
      {R"({})", std::nullopt},     {R"({"v":true})", "true"}, {R"({"v":12})", "12"},
      {R"({"v":[1,"a"]})", R"([1,"a"])"}, {R"({"v":{"b":1,"a":2}})", R"({"a":2,"b":1})"},
  };
  for (const Case& c : cases) {
    const auto document = JsonDocument::parse(c.answer);
    // Ends the test on a bad parse, because the next line reads through the result.
    ASSERT_TRUE(document) << c.answer;
    EXPECT_EQ(optional_value_text(*document, document->member(document->root(), "v")), c.text) << c.answer;
  }
}

// One call of render_daemon_answer and the outcome it must give. The tables fill the fields by
// position, and stdout_text and stderr_text have the same type, so swapping them would still
// compile and quietly change what each case expects.
struct RenderCase {
  const char* name;
  const char* harness;
  const char* event_name;
  const char* answer;
  std::string stdout_text;
  std::string stderr_text;
  int exit_code;
};

// Compares the three parts of the outcome at once, so a case cannot pass with the right text and
// the wrong exit code. A failed parse returns from this helper only, and the calling loop goes on
// to its next case.
void check(const RenderCase& c) {
  const auto answer = JsonDocument::parse(c.answer);
  ASSERT_TRUE(answer) << c.name;
  EXPECT_EQ(render_daemon_answer(*answer, c.harness, c.event_name),
            (HookProxyOutcome{c.stdout_text, c.stderr_text, c.exit_code}))
      << c.name;
}

TEST(DecisionRendering, CopilotApprovalRequests) {
  // The presence of behavior decides, not its value: even null has the answer written back with
  // sorted keys. Without it a denial is built, whose message is the top-level reason, or else
  // permissionDecisionReason. An empty reason still counts as given, so it hides the specific one
  // and the default message is used. A number serves as its text, 404 as "404". The exit code
  // stays 0 even for a denial, which is carried by the JSON alone.
  const RenderCase cases[] = {
      {"answer with behavior written back", "copilot", "PermissionRequest", R"({"message":"ok","behavior":"allow"})",
       R"({"behavior":"allow","message":"ok"})", "", 0},
      {"null behavior still counts", "copilot", "PermissionRequestV2", R"({"behavior":null,"decision":"deny"})",
       R"({"behavior":null,"decision":"deny"})", "", 0},
      {"no behavior and no reason", "copilot", "PermissionRequest", R"({"policy_action":"block"})",
       R"({"behavior":"deny","interrupt":true,"message":"Orvel Tavren denied this approval request."})", "", 0},
      {"reason as message", "copilot", "permission_request", R"({"reason":"Not in policy"})",
       R"({"behavior":"deny","interrupt":true,"message":"Not in policy"})", "", 0},
      {"specific reason as message", "copilot", "PermissionRequest",
       R"({"hookSpecificOutput":{"permissionDecisionReason":"From policy"}})",
       R"({"behavior":"deny","interrupt":true,"message":"From policy"})", "", 0},
      {"empty reason gives the default", "copilot", "PermissionRequest",
       R"({"reason":"","hookSpecificOutput":{"permissionDecisionReason":"hidden"}})",
       R"({"behavior":"deny","interrupt":true,"message":"Orvel Tavren denied this approval request."})", "", 0},
      {"numeric reason as its text", "copilot", "PermissionRequest", R"({"reason":404})",
       R"({"behavior":"deny","interrupt":true,"message":"404"})", "", 0},
  };
  for (const RenderCase& c : cases) check(c);
}

// These answers already hold a decision or hookSpecificOutput, so stdout repeats them and the
// decision shows only in the exit code and stderr.
TEST(DecisionRendering, AnswersInTheAgentsOwnForm) {
  // A string permissionDecision is used first, even an allow over a top-level block; one of
  // another type, such as 1, gives way to the top-level decision. Ask blocks as deny does, but
  // only on an event that can block: a block on PostToolUse exits with 0. The first two cases
  // share one answer and differ in harness, which alone turns 2 into 0 and drops the stderr text.
  // Writing back sorts keys and keeps the last of a repeated key, while a number keeps its
  // spelling, as in 1.0e2.
  const RenderCase cases[] = {
      {"kimi deny with reason blocks", "kimi", "PreToolUse",
       R"({"reason":"Dangerous","hookSpecificOutput":{"permissionDecision":"deny","hookEventName":"PreToolUse"}})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny"},"reason":"Dangerous"})",
       "Dangerous", 2},
      {"hermes same answer does not block", "hermes", "PreToolUse",
       R"({"reason":"Dangerous","hookSpecificOutput":{"permissionDecision":"deny","hookEventName":"PreToolUse"}})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny"},"reason":"Dangerous"})", "",
       0},
      {"pi ask is review and blocks without stderr", "pi", "PreToolUse",
       R"({"hookSpecificOutput":{"permissionDecision":"ask"},"reason":"r"})",
       R"({"hookSpecificOutput":{"permissionDecision":"ask"},"reason":"r"})", "", 2},
      {"kimi stderr from specific reason", "kimi", "UserPromptSubmit",
       R"({"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"narrow"}})",
       R"({"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"narrow"}})", "narrow", 2},
      {"allow decision passes", "pi", "PreToolUse", R"({"hookSpecificOutput":{"permissionDecision":"allow"}})",
       R"({"hookSpecificOutput":{"permissionDecision":"allow"}})", "", 0},
      {"top-level block decision", "grok", "UserPromptSubmit", R"({"decision":"block","reason":"no"})",
       R"({"decision":"block","reason":"no"})", "", 2},
      {"top-level deny decision", "zcode", "PreToolUse", R"({"decision":"deny"})", R"({"decision":"deny"})", "", 2},
      {"specific decision wins over top-level", "pi", "PreToolUse",
       R"({"decision":"block","hookSpecificOutput":{"permissionDecision":"allow"}})",
       R"({"decision":"block","hookSpecificOutput":{"permissionDecision":"allow"}})", "", 0},
      {"non-string specific decision falls to top-level", "pi", "PreToolUse",
       R"({"decision":"block","hookSpecificOutput":{"permissionDecision":1}})",
       R"({"decision":"block","hookSpecificOutput":{"permissionDecision":1}})", "", 2},
      {"decision of another type allows", "pi", "PreToolUse", R"({"decision":false})", R"({"decision":false})", "", 0},
      {"blocking decision on a non-blocking event", "pi", "PostToolUse", R"({"decision":"block"})",
       R"({"decision":"block"})", "", 0},
      {"repeated keys and numbers written back", "omp", "Stop", R"({"decision":"x","n":1.0e2,"decision":"y"})",
       R"({"decision":"y","n":1.0e2})", "", 0},
      {"copilot tool event uses the agent form", "copilot", "PreToolUse", R"({"decision":"deny"})",
       R"({"decision":"deny"})", "", 0},
  };
  for (const RenderCase& c : cases) check(c);
}

// Prompt events and other events take different forms here: a prompt gets a top-level decision of
// block, or an empty object when it may pass, and the others get hookSpecificOutput with a
// permissionDecision.
TEST(DecisionRendering, PolicyAnswers) {
  // A missing or null policy_action is replaced by continue: the boolean true allows, and anything
  // else, even the string "true", blocks. An action that matches no known text, such as "Block" or
  // 3, yields no permissionDecision and exits with 0. A null reason gives way to
  // permission_decision_reason, but an empty one hides it and brings the default text. An allow
  // drops its reason unless that mentions unreachable, in any case. Stderr gets only a reason from
  // the answer, so a block with the default text leaves it empty. The j delimiter is needed where
  // the text itself contains a parenthesis followed by a quote.
  const RenderCase cases[] = {
      {"prompt review without reason blocks", "pi", "UserPromptSubmit", R"({"policy_action":"review"})",
       R"j({"decision":"block","reason":"Orvel Tavren blocked this action (review)"})j", "", 2},
      {"prompt continue true is empty", "grok", "UserPromptSubmit", R"({"continue":true})", "{}", "", 0},
      {"prompt block with reason for kimi", "kimi", "UserPromptSubmit", R"({"policy_action":"block","reason":"why"})",
       R"({"decision":"block","reason":"why"})", "why", 2},
      {"prompt block without reason for kimi has empty stderr", "kimi", "UserPromptSubmit",
       R"({"policy_action":"block"})", R"j({"decision":"block","reason":"Orvel Tavren blocked this action (block)"})j", "",
       2},
      {"prompt allow is empty", "pi", "UserPromptSubmit", R"({"policy_action":"allow","reason":"x"})", "{}", "", 0},
      {"openclaw tool block without reason", "openclaw", "PreToolUse", R"({"policy_action":"block"})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Orvel Tavren block this action"}})",
       "", 0},
      {"zcode missing action and continue blocks", "zcode", "PreToolUse", R"({})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Orvel Tavren block this action"}})",
       "", 2},
      {"continue as string true is not true", "pi", "PreToolUse", R"({"continue":"true"})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Orvel Tavren block this action"}})",
       "", 2},
      {"allow with unreachable reason in any case", "pi", "PreToolUse",
       R"({"policy_action":"allow","reason":"Cloud UNREACHABLE, local policy"})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"Cloud UNREACHABLE, local policy"}})",
       "", 0},
      {"allow with another reason leaves it out", "pi", "PreToolUse", R"({"policy_action":"allow","reason":"fine"})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})", "", 0},
      {"warn is allow", "kimi", "PreToolUse", R"({"policy_action":"warn","reason":"careful"})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})", "", 0},
      {"sandbox required asks with reason and blocks kimi", "kimi", "PreToolUse",
       R"({"policy_action":"sandbox-required","permission_decision_reason":"sandbox"})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask","permissionDecisionReason":"sandbox"}})",
       "sandbox", 2},
      {"require reapproval asks", "omp", "PreToolUse", R"({"policy_action":"require-reapproval"})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask","permissionDecisionReason":"Orvel Tavren require-reapproval this action"}})",
       "", 2},
      {"capitalised action matches nothing", "pi", "PreToolUse", R"({"policy_action":"Block"})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse"}})", "", 0},
      {"numeric action matches nothing", "pi", "PreToolUse", R"({"policy_action":3})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse"}})", "", 0},
      {"null action falls back to continue", "pi", "PreToolUse", R"({"policy_action":null,"continue":true})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})", "", 0},
      {"empty reason hides the other reason", "pi", "PreToolUse",
       R"({"policy_action":"block","reason":"","permission_decision_reason":"hidden"})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Orvel Tavren block this action"}})",
       "", 2},
      {"null reason gives way to the other reason", "pi", "PreToolUse",
       R"({"policy_action":"block","reason":null,"permission_decision_reason":"other"})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"other"}})",
       "", 2},
      {"block on a non-blocking event", "pi", "Stop", R"({"policy_action":"block","reason":"r"})",
       R"({"hookSpecificOutput":{"hookEventName":"Stop","permissionDecision":"deny","permissionDecisionReason":"r"}})",
       "", 0},
      {"empty event name", "hermes", "", R"({"continue":true})",
       R"({"hookSpecificOutput":{"hookEventName":"","permissionDecision":"allow"}})", "", 0},
      {"reason with characters to escape", "pi", "PreToolUse", "{\"policy_action\":\"block\",\"reason\":\"a\\\"b\\n\xC3\xA9\"}",
       "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"a\\\"b\\n\xC3\xA9\"}}",
       "", 2},
  };
  // In the last case the quote and the line feed must come back escaped, while the accented letter
  // stays as its two UTF-8 bytes.
  for (const RenderCase& c : cases) check(c);
}

}  // namespace
}  // namespace tavren::hook_proxy
