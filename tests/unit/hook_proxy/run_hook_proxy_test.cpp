/*
 * Drives the hook proxy at two levels: run_hook_proxy with a configuration and an event as
 * strings, then run_hook_proxy_mode with an argument list and real pipes as its streams. A
 * loopback HTTP server plays the daemon, and the proxy finds it through a token file and a state
 * file in a temporary home, so those files must be written before the call. Without a usable
 * daemon answer the proxy gives a fallback, which denies a PreToolUse event and lets a Stop event
 * continue. An empty result or exit code 125 means the run itself was refused.
 */
#include "hook_proxy/hook_proxy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/loopback_http_server.h"
#include "support/temp_dir.h"

namespace tavren::hook_proxy {
namespace {

using testing::http_reply;
using testing::LoopbackHttpServer;

// The home and harness names go into the JSON unescaped, so neither may hold a quote or a
// backslash. The timeout is inserted without quotes and so becomes a JSON number: "0" yields
// "timeout_seconds":0.
std::string config_for(const std::string& home, const std::string& harness, const std::string& timeout = "6") {
  return R"({"python_executable":"/usr/bin/python3","package_root":"/opt/tavren","tavren_home":")" + home +
         R"(","cli_args":["tavren","hook","--tavren-home",")" + home + R"(","--harness",")" + harness +
         R"(","--json"],"harness":")" + harness + R"(","timeout_seconds":)" + timeout + R"(,"frozen_launcher":true})";
}

void write_private(const std::filesystem::path& path, const std::string& content) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its mode is narrowed to the owner.
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), 0600);
}

// Writes what the proxy needs to reach a daemon: the token it sends in a request header, and the
// host and port to connect to. A test that leaves this call out has no daemon to find.
void lay_out_daemon(const testing::TempDir& home, std::uint16_t port, const std::string& host = "127.0.0.1") {
  write_private(home / "daemon-auth-token", "tok-1");
  write_private(home / "daemon-state.json", R"({"host":")" + host + R"(","port":)" + std::to_string(port) + "}");
}

const std::string pre_tool_use = R"({"hook_event_name":"PreToolUse","tool_name":"Bash"})";
const std::string pause_text = "Orvel Tavren paused this action because native review was unavailable.";

// Each configuration fails in its own way: no fields at all, a home that is not an absolute path,
// and a timeout of zero. The result is empty rather than a deny answer, so a caller can tell a
// refused configuration from a daemon that could not be reached.
TEST(RunHookProxy, RejectedConfigurationGivesNothing) {
  testing::TempDir home;
  EXPECT_FALSE(run_hook_proxy("{}", pre_tool_use));
  EXPECT_FALSE(run_hook_proxy(config_for("relative", "pi"), pre_tool_use));
  EXPECT_FALSE(run_hook_proxy(config_for(home.path().string(), "pi", "0"), pre_tool_use));
}

TEST(RunHookProxy, NoDaemonFilesGivesTheFallback) {
  testing::TempDir home;
  const auto outcome = run_hook_proxy(config_for(home.path().string(), "pi"), pre_tool_use);
  ASSERT_TRUE(outcome);
  // For this harness the reason appears only in the JSON on standard output; the error text stays
  // empty although the exit code is 2.
  EXPECT_EQ(*outcome, (HookProxyOutcome{R"({"decision":"deny","reason":")" + pause_text + R"("})", "", 2}));
}

TEST(RunHookProxy, DaemonAnswerIsRenderedForTheHarness) {
  testing::TempDir home;
  // The daemon's reply is fixed before the proxy runs. Its "block" has to come out as the
  // harness's own "deny", with the reason repeated as the error text.
  LoopbackHttpServer daemon({.bytes = http_reply(R"({"policy_action":"block","reason":"Secrets in command"})")});
  lay_out_daemon(home, daemon.port());
  const auto outcome = run_hook_proxy(config_for(home.path().string(), "kimi"), pre_tool_use);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome,
            (HookProxyOutcome{R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Secrets in command"}})",
                              "Secrets in command", 2}));
  // One run makes one request. The harness name becomes the last part of the path, the token
  // file's content becomes the header value, and the event follows the blank line byte for byte.
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_TRUE(daemon.requests()[0].starts_with("POST /v1/hooks/kimi HTTP/1.1\r\n"));
  EXPECT_NE(daemon.requests()[0].find("\r\nX-Tavren-Token: tok-1\r\n"), std::string::npos);
  EXPECT_TRUE(daemon.requests()[0].ends_with("\r\n\r\n" + pre_tool_use));
}

TEST(RunHookProxy, UnusableAnswersGiveTheFallback) {
  struct Case {
    const char* name;
    std::string reply;
  };
  // Most replies arrive with a success status but a body that is not exactly one JSON object. The
  // last is the reverse: its body says "allow" but the status is 401, so the status has to be
  // judged before the body or the action would pass.
  const Case cases[] = {
      {"array body", http_reply("[]")},
      {"string body", http_reply(R"("allow")")},
      {"invalid json", http_reply("{")},
      {"text after the object", http_reply("{} {}")},
      {"empty body", http_reply("")},
      {"refusal", http_reply(R"({"policy_action":"allow"})", "HTTP/1.1 401 Unauthorized")},
  };
  for (const Case& c : cases) {
    testing::TempDir home;
    LoopbackHttpServer daemon({.bytes = c.reply});
    lay_out_daemon(home, daemon.port());
    const auto outcome = run_hook_proxy(config_for(home.path().string(), "zcode"), pre_tool_use);
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(outcome->exit_code, 2) << c.name;
    EXPECT_NE(outcome->stdout_text.find(pause_text), std::string::npos) << c.name;
    // One connection shows that the daemon was found and did answer, so the fallback comes from
    // the reply and not from a failed lookup.
    EXPECT_EQ(daemon.connection_count(), 1) << c.name;
  }
}

TEST(RunHookProxy, ForeignHostIsNeverContacted) {
  testing::TempDir home;
  LoopbackHttpServer daemon({.bytes = http_reply(R"({"continue":true})")});
  // The token and the port are those of a live server and only the host differs, so the host alone
  // has to keep the proxy from connecting. The Stop event then gets the fallback that lets the
  // harness go on.
  lay_out_daemon(home, daemon.port(), "127.0.0.2");
  const auto outcome = run_hook_proxy(config_for(home.path().string(), "pi"), R"({"event":"Stop"})");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->stdout_text, R"({"continue":true,"hookSpecificOutput":{"hookEventName":"Stop"}})");
  EXPECT_EQ(daemon.connection_count(), 0);
}

// One run of the whole mode with pipes as its standard streams.
struct ModeRun {
  int exit_code;
  std::string output;
  std::string error;
};

// Reads until end of file or an error. End of file comes only when every write end of the pipe is
// closed, so the caller must close its own write end first or this blocks forever.
std::string drain(int descriptor) {
  std::string text;
  char buffer[4096];
  ssize_t count = 0;
  while ((count = ::read(descriptor, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<std::size_t>(count));
  return text;
}

// Runs the mode on the calling thread while a second thread feeds its input. The two outputs are
// read only after the mode has returned, so they must fit in the pipes' buffers; a longer output
// would block the mode with nobody reading.
ModeRun run_mode(const std::vector<std::string>& items, const std::string& input, bool close_output = false) {
  int input_pipe[2];
  int output_pipe[2];
  int error_pipe[2];
  if (::pipe2(input_pipe, O_CLOEXEC) != 0 || ::pipe2(output_pipe, O_CLOEXEC) != 0 || ::pipe2(error_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // With no reader left, whatever the mode writes to standard output fails. This must happen
  // before the mode starts.
  if (close_output) ::close(output_pipe[0]);
  // Input of 1 MiB is more than a pipe normally holds, so writing it on the calling thread would
  // block before the mode began to read. Closing the write end at the end gives the mode its end
  // of file.
  std::jthread writer([&] {
    std::string_view left = input;
    while (!left.empty()) {
      const ssize_t count = ::write(input_pipe[1], left.data(), left.size());
      if (count <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(count));
    }
    ::close(input_pipe[1]);
  });
  std::vector<const char*> argv;
  for (const auto& item : items) argv.push_back(item.c_str());
  // The closing null pointer follows the C convention for argv and is not part of the count, which
  // is taken from items.
  argv.push_back(nullptr);
  const int exit_code = run_hook_proxy_mode(static_cast<int>(items.size()), argv.data(),
                                            {input_pipe[0], output_pipe[1], error_pipe[1]});
  ::close(input_pipe[0]);
  // The read end is closed before the join: if the mode stopped reading early, the writer could
  // still be blocked on a full pipe, and the join would never return.
  writer.join();
  ::close(output_pipe[1]);
  ::close(error_pipe[1]);
  // Both write ends are closed by now, so each drain reaches end of file. With close_output the
  // read end is already gone and must be neither read nor closed again.
  ModeRun run{exit_code, close_output ? std::string() : drain(output_pipe[0]), drain(error_pipe[0])};
  if (!close_output) ::close(output_pipe[0]);
  ::close(error_pipe[0]);
  return run;
}

TEST(HookProxyMode, CommandLineAndInputLimits) {
  testing::TempDir home;
  const std::string program = "orvel-tavren-desktop";
  const std::string config = config_for(home.path().string(), "pi");
  // JSON allows white space after its value, so the padding changes only the length. The same
  // trick with line feeds brings the event to its limit, and one more space then takes either over
  // it.
  const std::string longest_config = config + std::string(max_launcher_config_bytes - config.size(), ' ');
  const std::string stop = R"({"event":"Stop"})";
  const std::string largest_event = stop + std::string(max_hook_event_bytes - stop.size(), '\n');
  const std::string stop_reply = R"({"continue":true,"hookSpecificOutput":{"hookEventName":"Stop"}})";
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::string input;
    ModeRun expected;
  };
  // The limits are inclusive: the exact size runs normally and one byte more gives 125 with both
  // streams empty. An empty event is no misuse; it gives "{}" and exit code 0. Exit code 2 is kept
  // for a run that worked but blocks the action.
  const Case cases[] = {
      {"accepted run", {program, std::string(hook_proxy_switch), config}, stop, {0, stop_reply, ""}},
      {"no configuration item", {program, std::string(hook_proxy_switch)}, stop, {125, "", ""}},
      {"four items", {program, std::string(hook_proxy_switch), config, "--json"}, stop, {125, "", ""}},
      {"configuration of exactly 128 KiB", {program, std::string(hook_proxy_switch), longest_config}, stop,
       {0, stop_reply, ""}},
      {"configuration one byte longer", {program, std::string(hook_proxy_switch), longest_config + " "}, stop,
       {125, "", ""}},
      {"configuration not utf-8", {program, std::string(hook_proxy_switch), config + "\xFF"}, stop, {125, "", ""}},
      {"rejected configuration", {program, std::string(hook_proxy_switch), "[]"}, stop, {125, "", ""}},
      {"event of exactly 1 MiB", {program, std::string(hook_proxy_switch), config}, largest_event, {0, stop_reply, ""}},
      {"event one byte longer", {program, std::string(hook_proxy_switch), config}, largest_event + " ", {125, "", ""}},
      {"empty event", {program, std::string(hook_proxy_switch), config}, "", {0, "{}", ""}},
      {"blocking fallback", {program, std::string(hook_proxy_switch), config}, pre_tool_use,
       {2, R"({"decision":"deny","reason":")" + pause_text + R"("})", ""}},
  };
  for (const Case& c : cases) {
    const ModeRun run = run_mode(c.items, c.input);
    EXPECT_EQ(run.exit_code, c.expected.exit_code) << c.name;
    EXPECT_EQ(run.output, c.expected.output) << c.name;
    EXPECT_EQ(run.error, c.expected.error) << c.name;
  }
}

// The same fallback as for "pi", which leaves standard error empty; for this harness the reason is
// written there as well.
TEST(HookProxyMode, KimiReasonGoesToStandardError) {
  testing::TempDir home;
  const ModeRun run = run_mode({"p", std::string(hook_proxy_switch), config_for(home.path().string(), "kimi")}, pre_tool_use);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.error, pause_text);
}

// With a readable output this event would end with exit code 2. Since the answer cannot be
// delivered, 125 takes its place.
TEST(HookProxyMode, ClosedOutputGivesTheMisuseCode) {
  testing::TempDir home;
  const ModeRun run =
      run_mode({"p", std::string(hook_proxy_switch), config_for(home.path().string(), "pi")}, pre_tool_use, true);
  EXPECT_EQ(run.exit_code, 125);
}

TEST(HookProxyMode, UnreadableInputGivesTheMisuseCode) {
  testing::TempDir home;
  const std::string config = config_for(home.path().string(), "pi");
  const char* argv[] = {"p", hook_proxy_switch.data(), config.c_str(), nullptr};
  // Descriptor -1 is never open, so the first read fails. That must not be taken for an empty
  // event, which would end with 0.
  EXPECT_EQ(run_hook_proxy_mode(3, argv, {-1, 1, 2}), 125);
}

}  // namespace
}  // namespace tavren::hook_proxy
