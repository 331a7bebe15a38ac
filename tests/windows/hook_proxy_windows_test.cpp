// The Windows executable in hook-proxy mode, under Wine, against a loopback daemon: mode choice,
// the exact answer for every harness (the decisions themselves are pinned by the decision and
// fallback tests, which run here too; these check that the executable delivers them byte for
// byte), the exchange, a misbehaving daemon, the Core home's files and the limits.
#include <gtest/gtest.h>

#include <algorithm>

#include "hook_proxy/decision_rendering.h"
#include "hook_proxy/fallback_decision.h"
#include "hook_proxy/hook_json.h"
#include "windows/loopback_daemon.h"
#include "windows/windows_test_support.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DaemonScript;
using testing::http_reply;
using testing::LoopbackDaemon;
using testing::ProcessRun;
using testing::TempDir;

const fs::path executable = TAVREN_DESKTOP_EXECUTABLE;
const std::wstring hook_switch = L"__tavren-hook-proxy";
// The fallback test and the daemon decision test both loop over this list, so a harness added here
// is covered by both.
const char* const harnesses[] = {"copilot", "grok", "hermes", "openclaw", "kimi", "pi", "omp", "zcode"};

// Escapes only backslashes and quotes, which is enough for Windows paths: C:\a becomes "C:\\a"
// with its quotes. Control characters are not escaped, so the text must not hold any.
std::string json_string(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

// The home and the harness each appear twice, as fields of their own and inside cli_args, and are
// filled in from the same values so that they agree. The timeout goes in without quotes and so
// becomes a JSON number. The harness is inserted unescaped, so it must be a plain word.
std::wstring config_for(const fs::path& home, const std::string& harness, const std::string& timeout = "6") {
  const std::string path = json_string(home.string());
  const std::string config = R"({"frozen_launcher":true,"harness":")" + harness + R"(","timeout_seconds":)" + timeout +
                             R"(,"tavren_home":)" + path +
                             R"(,"python_executable":"C:\\Python312\\python.exe","package_root":"C:/tavren/lib",)" +
                             R"("cli_args":["tavren","hook","--tavren-home",)" + path + R"(,"--harness",")" + harness +
                             R"(","--workspace","D:\\work\\app","--json"]})";
  return *platform::windows::to_wide(config);
}

// Writes the two files through which the executable finds the daemon and its token. The daemon
// must already be listening, since its port goes into the state file. The token is written exactly
// as given, without a line feed. A later call with the same home points it at another daemon.
void lay_out_daemon(const fs::path& home, std::uint16_t port, const std::string& host = "localhost",
                    const std::string& token = "e2e-token") {
  testing::write_file(home / "daemon-auth-token", token);
  testing::write_file(home / "daemon-state.json",
                      R"({"host":")" + host + R"(","port":)" + std::to_string(port) + R"(,"pid":4242})");
}

// The configuration travels as the second argument and the event as standard input, so each call
// is one complete hook run in a fresh process.
ProcessRun run_hook(const fs::path& home, const std::string& harness, const std::string& event,
                    const std::string& timeout = "6") {
  return testing::run_process(executable, {hook_switch, config_for(home, harness, timeout)}, {.input = event});
}

// Compares the exit code and both streams in full, so that stray text on standard error fails as
// well. The checks are not fatal, so a loop goes on to its next case, and the name tells which one
// failed.
void expect_outcome(const ProcessRun& run, const hook_proxy::HookProxyOutcome& expected, const std::string& name) {
  EXPECT_EQ(run.exit_code, static_cast<DWORD>(expected.exit_code)) << name;
  EXPECT_EQ(run.output, expected.stdout_text) << name;
  EXPECT_EQ(run.error, expected.stderr_text) << name;
}

// The executable copied alone into a fresh folder, with the stand-in desktop library or none.
struct InstalledCopy {
  TempDir folder;
  fs::path program;
  explicit InstalledCopy(bool with_library) {
    program = folder / "orvel-tavren-desktop.exe";
    fs::copy_file(executable, program);
    // The library goes beside the program. Leaving it out is what lets the missing library test
    // see the failure to load.
    if (with_library) fs::copy_file(testing::test_program(L"orvel_tavren_desktop_lib.dll"), folder / "orvel_tavren_desktop_lib.dll");
  }
};

TEST(WindowsHookProxy, ModeChoiceOnTheUtf16CommandLine) {
  const InstalledCopy copy(true);
  // Half of a surrogate pair is allowed in a Windows command line but has no UTF-8 encoding. The
  // desktop gets U+FFFD in its place, while in the configuration it leads to a refusal.
  const std::wstring unpaired_surrogate(1, static_cast<wchar_t>(0xD800));
  struct Case {
    const char* name;
    std::vector<std::wstring> arguments;
    DWORD exit_code;
    std::string output;
  };
  const Case cases[] = {
      {"no arguments start the desktop", {}, 42, "fake desktop argc=1"},
      {"the switch as third item starts the desktop", {L"--x", hook_switch}, 42,
       "fake desktop argc=3 [--x] [__tavren-hook-proxy]"},
      {"the switch in capitals starts the desktop", {L"__TAVREN-HOOK-PROXY", L"{}"}, 42,
       "fake desktop argc=3 [__TAVREN-HOOK-PROXY] [{}]"},
      {"a switch with no lossless UTF-8 form starts the desktop", {hook_switch + unpaired_surrogate}, 42,
       "fake desktop argc=2 [__tavren-hook-proxy\xEF\xBF\xBD]"},
      {"a deep link reaches the desktop", {L"orvel-tavren-desktop://claim?token=abc"}, 42,
       "fake desktop argc=2 [orvel-tavren-desktop://claim?token=abc]"},
      {"the switch without configuration", {hook_switch}, 125, ""},
      {"the switch with four items", {hook_switch, L"{}", L"extra"}, 125, ""},
      {"a rejected configuration", {hook_switch, LR"({"frozen_launcher":false})"}, 125, ""},
      {"a configuration with no lossless UTF-8 form", {hook_switch, L"{\"x\":\"" + unpaired_surrogate + L"\"}"}, 125, ""},
  };
  for (const Case& c : cases) {
    const ProcessRun run = testing::run_process(copy.program, c.arguments, {.input = "{}"});
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(run.output, c.output) << c.name;
    // A refused hook run is silent on both streams. For the desktop cases, standard error is left
    // unchecked.
    if (c.exit_code == 125) {
      EXPECT_EQ(run.error, "") << c.name;
    }
  }
}

TEST(WindowsHookProxy, AMissingDesktopLibraryIsReportedNotCrashed) {
  const InstalledCopy copy(false);
  const ProcessRun run = testing::run_process(copy.program, {});
  EXPECT_EQ(run.exit_code, 1u);
  // Only the start of the message is pinned; the reason after it may vary.
  EXPECT_TRUE(run.error.starts_with("Orvel Tavren Desktop failed to start: ")) << run.error;
  EXPECT_EQ(run.output, "");
}

TEST(WindowsHookProxy, WithoutADaemonEveryHarnessGetsItsFallback) {
  // The home stays empty, with neither token nor state file, so there is no daemon to ask.
  TempDir home;
  const char* const events[] = {
      R"({"hook_event_name":"PreToolUse","tool_input":{"command":"rm -rf build"}})",
      R"({"hookEventName":"permission_request"})",
      R"({"event":"post_tool_use"})",
      R"({"hook_event_name":"UserPromptSubmit","prompt":"caf\u00e9 \u65e5"})",
      R"({"hook_event_name":"BeforeShellExecution"})",
      R"({"hook_event_name":"afterFileEdit"})",
      "not json at all",
      "",
  };
  for (const char* harness : harnesses) {
    for (const char* event : events) {
      const ProcessRun run = run_hook(home.path(), harness, event);
      // The expected outcome comes from the same event text that the process reads, so a
      // difference points to the way in or out of the executable and not to the decision. Eight
      // harnesses and eight events make 64 runs.
      expect_outcome(run, hook_proxy::fallback_decision(event, harness), std::string(harness) + " " + event);
    }
  }
}

TEST(WindowsHookProxy, DaemonDecisionsReachEveryHarness) {
  TempDir home;
  const char* const answers[] = {
      R"({"policy_action":"review","reason":"Needs a look","trace":[1]})",
      R"({"hookSpecificOutput":{"permissionDecision":"deny"},"reason":"No","zeta":1,"alpha":2})",
      R"({"continue":true})",
  };
  const std::string event = R"({"hook_event_name":"PreToolUse","tool_input":{"command":"ls"}})";
  for (const char* answer : answers) {
    // A daemon keeps one scripted reply for its whole life, so each answer gets a new one, and the
    // state file is rewritten with the new port.
    LoopbackDaemon daemon({.reply = http_reply(answer)});
    lay_out_daemon(home.path(), daemon.port());
    const auto document = hook_proxy::JsonDocument::parse(answer);
    ASSERT_TRUE(document);
    for (const char* harness : harnesses) {
      expect_outcome(run_hook(home.path(), harness, event),
                     hook_proxy::render_daemon_answer(*document, harness, "PreToolUse"),
                     std::string(harness) + " " + answer);
    }
    // Shows that every run did ask the daemon. Without this, a fallback that happened to match the
    // rendered answer would pass unnoticed.
    EXPECT_EQ(daemon.requests().size(), std::size(harnesses));
  }
}

TEST(WindowsHookProxy, TheRequestIsExactlyTheHookApisAndCarriesTheEventAsRead) {
  TempDir home;
  LoopbackDaemon daemon({.reply = http_reply(R"({"continue":true})")});
  // The tab inside the token must arrive unchanged in the X-Tavren-Token header. Only the ends of
  // a token could be trimmed without this test noticing.
  lay_out_daemon(home.path(), daemon.port(), "127.0.0.1", "tok\ten");
  // Invalid UTF-8 reaches the daemon with a replacement character for each bad sequence.
  const std::string event = "{\"event\":\"Stop\",\"x\":\"\xFF\xC3\"}";
  // 0xFF can never occur in UTF-8, and 0xC3 lacks its second byte because a quote follows. Each of
  // them becomes the three bytes EF BF BD, so the body sent is four bytes longer than the event
  // read.
  const std::string sent = "{\"event\":\"Stop\",\"x\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}";
  const ProcessRun run = run_hook(home.path(), "pi", event);
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(run.output, R"({"hookSpecificOutput":{"hookEventName":"Stop","permissionDecision":"allow"}})");
  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request is compared as a whole, which pins the order, spelling and line ends of the
  // headers. Content-Length must count the bytes after the replacement; the length of the input
  // would be four too small.
  EXPECT_EQ(requests[0], "POST /v1/hooks/pi HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(daemon.port()) +
                             "\r\nContent-Type: application/json\r\nX-Tavren-Token: tok\ten\r\nContent-Length: " +
                             std::to_string(sent.size()) + "\r\nConnection: close\r\n\r\n" + sent);
}

TEST(WindowsHookProxy, LocalhostFallsBackToIpv6WhenIpv4Refuses) {
  TempDir home;
  // Listens on the IPv6 loopback address only, so the executable has to go on to that address to
  // reach it.
  LoopbackDaemon daemon({.reply = http_reply(R"({"policy_action":"allow"})")}, AF_INET6);
  lay_out_daemon(home.path(), daemon.port(), "localhost");
  const ProcessRun run = run_hook(home.path(), "kimi", R"({"hook_event_name":"PreToolUse"})");
  EXPECT_EQ(run.output, R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})");
  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The Host header keeps the name from the state file, whichever address the connection ended up
  // using.
  EXPECT_NE(requests[0].find("\r\nHost: localhost:" + std::to_string(daemon.port()) + "\r\n"), std::string::npos);
}

TEST(WindowsHookProxy, AMisbehavingDaemonGivesTheFallbackWithinTheBudget) {
  const std::string event = R"({"hook_event_name":"PreToolUse"})";
  const auto fallback = hook_proxy::fallback_decision(event, "zcode");
  struct Case {
    const char* name;
    DaemonScript script;
  };
  // In each case the daemon takes the request, and what follows makes its answer unusable. Even a
  // good answer is not used while the connection stays open, and chunked replies are not decoded.
  // The array in the last case is valid JSON, but only an object counts as a decision.
  const Case cases[] = {
      {"never answers", {.reply = http_reply("{}"), .delay = 60s}},
      {"answers but keeps the connection open", {.reply = http_reply(R"({"continue":true})"), .close_after_reply = false}},
      {"closes without an answer", {.reply = ""}},
      {"answers with an error status", {.reply = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\n{}"}},
      {"answers chunked", {.reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"}},
      {"answers with no JSON object", {.reply = http_reply("[1,2]")}},
  };
  for (const Case& c : cases) {
    TempDir home;
    LoopbackDaemon daemon(c.script);
    lay_out_daemon(home.path(), daemon.port());
    // A budget of 8 s gives the daemon 4 s; the whole run, the start included, stays within it.
    const auto start = std::chrono::steady_clock::now();
    const ProcessRun run = run_hook(home.path(), "zcode", event, "8");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << c.name;
    expect_outcome(run, fallback, c.name);
    // Exactly one request means that the fallback came after a real exchange and that the
    // executable did not try again.
    EXPECT_EQ(daemon.requests().size(), 1u) << c.name;
  }

  // A port where nobody listens any more.
  TempDir home;
  std::uint16_t closed_port = 0;
  { closed_port = LoopbackDaemon({}).port(); }
  lay_out_daemon(home.path(), closed_port, "127.0.0.1");
  expect_outcome(run_hook(home.path(), "zcode", event), fallback, "refused");
}

TEST(WindowsHookProxy, OnlyPlainSmallCoreHomeFilesAreRead) {
  const std::string event = R"({"hook_event_name":"PreToolUse"})";
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing: the home and the
    // port exist only inside the loop and are passed in.
    void (*prepare)(const fs::path& home, std::uint16_t port);
    bool reaches_daemon;
  };
  const Case cases[] = {
      {"plain files", [](const fs::path& home, std::uint16_t port) { lay_out_daemon(home, port); }, true},
      {"a token ending in a line feed",
       [](const fs::path& home, std::uint16_t port) { lay_out_daemon(home, port, "localhost", "e2e-token\n"); }, false},
      {"a token file that is a folder",
       [](const fs::path& home, std::uint16_t port) {
         // Starts from a complete, valid layout and then swaps only the token file for a folder,
         // so that nothing else can explain the refusal.
         lay_out_daemon(home, port);
         fs::remove(home / "daemon-auth-token");
         fs::create_directory(home / "daemon-auth-token");
       },
       false},
      {"a token file over 64 KiB",
       [](const fs::path& home, std::uint16_t port) { lay_out_daemon(home, port, "localhost", std::string(65537, 't')); },
       false},
      {"a host that is another loopback address",
       [](const fs::path& home, std::uint16_t port) { lay_out_daemon(home, port, "127.0.0.2"); }, false},
  };
  for (const Case& c : cases) {
    TempDir home;
    LoopbackDaemon daemon({.reply = http_reply(R"({"policy_action":"allow"})")});
    c.prepare(home.path(), daemon.port());
    const ProcessRun run = run_hook(home.path(), "pi", event);
    // Counting requests shows that a bad file stops the run before anything is sent. The fallback
    // alone would not prove this, since it could also follow a failed exchange.
    EXPECT_EQ(daemon.requests().size(), c.reaches_daemon ? 1u : 0u) << c.name;
    if (!c.reaches_daemon) expect_outcome(run, hook_proxy::fallback_decision(event, "pi"), c.name);
  }
}

TEST(WindowsHookProxy, ACoreHomeTokenOfAnotherUserIsNotRead) {
  // The token was given to another user by the host (tests/windows/CMakeLists.txt); the daemon
  // state beside it is this user's own.
  // The host's folder as Wine names it: its root is drive Z:.
  std::string host_folder = TAVREN_FOREIGN_CORE_HOME;
  // Turns the host's path into a Windows one: /tmp/x becomes \tmp\x and, with the drive in front,
  // Z:\tmp\x.
  std::replace(host_folder.begin(), host_folder.end(), '/', '\\');
  const fs::path home = "Z:" + host_folder;
  if (!fs::exists(home / "daemon-auth-token")) GTEST_SKIP() << "the host could not give a file to another user";
  const std::string event = R"({"hook_event_name":"PreToolUse"})";
  LoopbackDaemon daemon({.reply = http_reply(R"({"policy_action":"allow"})")});
  // The state file points to a daemon that is really listening and would answer, so the owner of
  // the token is the only thing that keeps the request from being sent.
  testing::write_file(home / "daemon-state.json",
                      R"({"host":"localhost","port":)" + std::to_string(daemon.port()) + R"(,"pid":4242})");
  const ProcessRun run = run_hook(home, "pi", event);
  EXPECT_TRUE(daemon.requests().empty()) << "the foreign token was sent";
  expect_outcome(run, hook_proxy::fallback_decision(event, "pi"), "a token of another user");
}

TEST(WindowsHookProxy, InputLimitsAndClosedOutput) {
  TempDir home;
  const std::string stop = R"({"event":"Stop"})";
  // Spaces after a JSON value are allowed, so the event keeps its meaning while the input grows to
  // exactly 1 MiB: 16 bytes of JSON and 1048560 spaces.
  const std::string largest = stop + std::string(1024 * 1024 - stop.size(), ' ');
  const std::string stop_output = R"({"continue":true,"hookSpecificOutput":{"hookEventName":"Stop"}})";

  ProcessRun run = run_hook(home.path(), "pi", largest);
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(run.output, stop_output);

  // One byte over the limit ends the run with 125 and no output. It is not cut to size, and it
  // does not get the fallback that the unreadable events get.
  run = run_hook(home.path(), "pi", largest + " ");
  EXPECT_EQ(run.exit_code, 125u);
  EXPECT_EQ(run.output, "");

  run = run_hook(home.path(), "pi", "");
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(run.output, "{}");

  // The input is read raw, not in the C runtime's text mode, where a Ctrl-Z ends it: what follows
  // the Ctrl-Z still counts, so this is no JSON and the event is let through unnamed.
  run = run_hook(home.path(), "pi", stop + "\x1a trailing");
  // Had the input ended at the Ctrl-Z, the Stop event before it would have been read and the
  // output would be stop_output.
  EXPECT_EQ(run.output, "{}");

  // The same event ends with 0 when its answer can be written, so 125 here comes from the closed
  // output alone: an answer that could not be delivered must not look like a success.
  run = testing::run_process(executable, {hook_switch, config_for(home.path(), "pi")}, {.input = stop, .close_output = true});
  EXPECT_EQ(run.exit_code, 125u);
}

}  // namespace
}  // namespace tavren
