/*
 * Runs the built desktop executable as a child process and checks its exit code, standard output
 * and standard error. The switch as first argument turns it into a hook proxy, which reads an
 * event from standard input and prints a decision; otherwise it starts the desktop from a library
 * in its own folder. Tests of the desktop start use a copy alone in a fresh folder, so they
 * control what lies beside it. Proxy tests run the executable in place with a configuration naming
 * a temporary home. A test that wants a daemon starts the loopback server first, then writes its
 * port into that home before the run.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_http_server.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tavren {
namespace {

namespace fs = std::filesystem;
using testing::http_reply;
using testing::LoopbackHttpServer;

struct ProcessRun {
  int exit_code = -1;  // the signal number, negated, when the process was killed
  std::string output;
  std::string error;
};

// The input is written in full and followed by end of file, so an empty input is an immediate end
// of file. The extra entries have the form NAME=value and are appended to the test's own
// environment.
struct ProcessOptions {
  std::string input{};
  bool close_output = false;
  std::vector<std::string> extra_environment{};
};

// Runs the program with pipes for its three streams; a run that hangs is killed after 20 s.
ProcessRun run_process(const std::string& program, const std::vector<std::string>& arguments,
                       const ProcessOptions& options = {}) {
  ::signal(SIGPIPE, SIG_IGN);
  int input_pipe[2];
  int output_pipe[2];
  int error_pipe[2];
  // Close-on-exec keeps the child from inheriting the original descriptors. Without it the child
  // would hold a write end of its own input pipe and never see end of file there.
  if (::pipe2(input_pipe, O_CLOEXEC) != 0 || ::pipe2(output_pipe, O_CLOEXEC) != 0 || ::pipe2(error_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0, 1 and 2 do not carry the close-on-exec flag, so these three survive into
  // the program.
  posix_spawn_file_actions_adddup2(&actions, input_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, error_pipe[1], 2);
  std::vector<std::string> items = {program};
  items.insert(items.end(), arguments.begin(), arguments.end());
  // The pointers refer into the strings of the vector above, which must not change before the
  // spawn; the same holds for the environment below.
  std::vector<char*> argv;
  for (auto& item : items) argv.push_back(item.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.insert(environment.end(), options.extra_environment.begin(), options.extra_environment.end());
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent now gives up its copies of the child's ends. If it kept the write ends, the reads
  // below would never reach end of file and the loop would not finish.
  posix_spawn_file_actions_destroy(&actions);
  ::close(input_pipe[0]);
  ::close(output_pipe[1]);
  ::close(error_pipe[1]);
  if (spawned != 0) throw std::runtime_error("spawn failed");
  if (options.close_output) ::close(output_pipe[0]);

  // Writing needs its own thread: an input larger than the pipe's buffer blocks until the child
  // reads, while the child may itself be blocked on output that nobody is draining. With SIGPIPE
  // ignored, a child that exits without reading everything makes the write fail, which ends the
  // loop instead of the test process.
  std::jthread writer([&] {
    std::string_view left = options.input;
    while (!left.empty()) {
      const ssize_t count = ::write(input_pipe[1], left.data(), left.size());
      if (count <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(count));
    }
    ::close(input_pipe[1]);
  });

  ProcessRun run;
  std::vector<pollfd> open_streams;
  if (!options.close_output) open_streams.push_back({output_pipe[0], POLLIN, 0});
  open_streams.push_back({error_pipe[0], POLLIN, 0});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool killed = false;
  // The loop runs until the streams reach end of file, not until the child exits. After the
  // deadline the child is killed once, which closes its ends, and what it had already written is
  // still collected.
  while (!open_streams.empty()) {
    if (std::chrono::steady_clock::now() > deadline && !killed) {
      ::kill(child, SIGKILL);
      killed = true;
    }
    // The 100 ms limit brings a silent child back to the deadline check; a timeout and an
    // interrupted poll are both simply retried.
    if (::poll(open_streams.data(), open_streams.size(), 100) <= 0) continue;
    for (std::size_t index = 0; index < open_streams.size();) {
      // Any event leads to a read, a bare hang-up included: the read then returns 0 and the stream
      // is dropped. After an erase the index stays, because the next stream has moved into its
      // place.
      if (open_streams[index].revents == 0) {
        ++index;
        continue;
      }
      char buffer[65536];
      const ssize_t count = ::read(open_streams[index].fd, buffer, sizeof(buffer));
      if (count > 0) {
        (open_streams[index].fd == error_pipe[0] ? run.error : run.output).append(buffer, static_cast<std::size_t>(count));
        ++index;
      } else {
        ::close(open_streams[index].fd);
        open_streams.erase(open_streams.begin() + static_cast<std::ptrdiff_t>(index));
      }
    }
  }
  writer.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  // A run killed at the deadline gives -9, so it cannot be mistaken for an ordinary exit code,
  // which is 0 to 255.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return run;
}

const std::string executable = TAVREN_DESKTOP_EXECUTABLE;
const std::string hook_switch = "__tavren-hook-proxy";
const std::string pause_text = "Orvel Tavren paused this action because native review was unavailable.";

// Builds the proxy's configuration, with the home and the harness repeated in the hook's own
// arguments. Texts are inserted unescaped, so the path must hold no quote or backslash, and the
// timeout must be a bare JSON number.
std::string config_for(const fs::path& home, const std::string& harness, const std::string& timeout = "6") {
  const std::string path = home.string();
  return R"({"frozen_launcher":true,"harness":")" + harness + R"(","timeout_seconds":)" + timeout +
         R"(,"tavren_home":")" + path + R"(","python_executable":"/usr/bin/python3","package_root":"/opt/tavren",)" +
         R"("cli_args":["tavren","hook","--tavren-home",")" + path + R"(","--harness",")" + harness +
         R"(","--workspace","/work/app","--json"]})";
}

// Replaces the file's content and sets its mode to owner read and write, whatever the umask is.
void write_private(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), 0600);
}

// Writes the two files through which the proxy finds the daemon: the token it sends in
// X-Tavren-Token, and the host and port it connects to.
void lay_out_daemon(const fs::path& home, std::uint16_t port, const std::string& host = "localhost") {
  write_private(home / "daemon-auth-token", "e2e-token");
  write_private(home / "daemon-state.json",
                R"({"host":")" + host + R"(","port":)" + std::to_string(port) + R"(,"pid":4242})");
}

// The executable copied alone into a fresh folder, optionally with a desktop library beside it.
struct InstalledCopy {
  testing::TempDir folder;
  std::string program;

  // The library gets the file name the executable looks for, whatever the source is called.
  // Without an argument the folder holds no library.
  explicit InstalledCopy(const std::string& library = "") {
    program = (folder / "orvel-tavren-desktop").string();
    fs::copy_file(executable, program);
    if (!library.empty()) fs::copy_file(library, folder / "liborvel_tavren_desktop_lib.so");
  }
};

TEST(HookProxyEndToEnd, ModeChoice) {
  const InstalledCopy copy(TAVREN_FAKE_DESKTOP_LIBRARY);
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
    std::string output;
  };
  // The fake library answers with exit code 42 and its arguments, which shows that the desktop was
  // started with them unchanged. A refusal by the proxy is 125 with both streams empty. The counts
  // include the program name, so the switch, "{}" and "extra" make four items.
  const Case cases[] = {
      {"no arguments start the desktop", {}, 42, "fake desktop argc=1"},
      {"the switch as third item starts the desktop", {"--x", hook_switch}, 42,
       "fake desktop argc=3 [--x] [__tavren-hook-proxy]"},
      {"the switch in capitals starts the desktop", {"__TAVREN-HOOK-PROXY", "{}"}, 42,
       "fake desktop argc=3 [__TAVREN-HOOK-PROXY] [{}]"},
      {"a deep link reaches the desktop", {"orvel-tavren-desktop://claim?token=abc"}, 42,
       "fake desktop argc=2 [orvel-tavren-desktop://claim?token=abc]"},
      {"the switch without configuration", {hook_switch}, 125, ""},
      {"the switch with four items", {hook_switch, "{}", "extra"}, 125, ""},
      {"a rejected configuration", {hook_switch, R"({"frozen_launcher":false})"}, 125, ""},
  };
  for (const Case& c : cases) {
    const ProcessRun run = run_process(copy.program, c.arguments, {.input = "{}"});
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(run.output, c.output) << c.name;
    if (c.exit_code == 125) {
      EXPECT_EQ(run.error, "") << c.name;
    }
  }
}

TEST(HookProxyEndToEnd, UnloadableDesktopLibraryIsReportedNotCrashed) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& folder);
  };
  const Case cases[] = {
      {"missing library", [](const fs::path&) {}},
      {"broken library",
       [](const fs::path& folder) { write_private(folder / "liborvel_tavren_desktop_lib.so", "not a library"); }},
      {"library without its entry",
       [](const fs::path& folder) {
         fs::copy_file(TAVREN_ENTRYLESS_DESKTOP_LIBRARY, folder / "liborvel_tavren_desktop_lib.so");
       }},
  };
  for (const Case& c : cases) {
    const InstalledCopy copy;
    c.prepare(copy.folder.path());
    const ProcessRun run = run_process(copy.program, {});
    // A crash would show as a negative code, the signal's number negated.
    EXPECT_EQ(run.exit_code, 1) << c.name;
    EXPECT_TRUE(run.error.starts_with("Orvel Tavren Desktop failed to start: ")) << c.name << ": " << run.error;
    EXPECT_EQ(run.output, "") << c.name;
  }
}

TEST(HookProxyEndToEnd, DesktopLibraryComesOnlyFromTheExecutablesFolder) {
  const InstalledCopy copy;
  const ProcessRun run = run_process(
      copy.program, {},
      {.extra_environment = {"LD_LIBRARY_PATH=" + fs::path(TAVREN_FAKE_DESKTOP_LIBRARY).parent_path().string()}});
  // Had the fake library been loaded through the search path, the run would have ended with 42 and
  // printed its arguments.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "");
}

TEST(HookProxyEndToEnd, WithoutADaemonEveryHarnessGetsItsFallback) {
  testing::TempDir home;
  struct Case {
    const char* harness;
    const char* event;
    int exit_code;
    std::string output;
    std::string error;
  };
  // The home is empty, so no daemon can be found. The refusal's form depends on the harness: pi
  // and kimi exit with 2, kimi also repeating the reason on standard error, while hermes exits
  // with 0 and says "block" in its output. An event after the tool ran is let through, and input
  // that is not JSON gives an empty object.
  const Case cases[] = {
      {"pi", R"({"hook_event_name":"PreToolUse"})", 2, R"({"decision":"deny","reason":")" + pause_text + R"("})", ""},
      {"kimi", R"({"hook_event_name":"PreToolUse"})", 2,
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":")" +
           pause_text + R"("}})",
       pause_text},
      {"hermes", R"({"hook_event_name":"PreToolUse"})", 0, R"({"decision":"block","reason":")" + pause_text + R"("})",
       ""},
      {"copilot", R"({"hookEventName":"postToolUse"})", 0,
       R"({"continue":true,"hookSpecificOutput":{"hookEventName":"PostToolUse"}})", ""},
      {"grok", "not json at all", 0, "{}", ""},
  };
  for (const Case& c : cases) {
    const ProcessRun run = run_process(executable, {hook_switch, config_for(home.path(), c.harness)}, {.input = c.event});
    EXPECT_EQ(run.exit_code, c.exit_code) << c.harness;
    EXPECT_EQ(run.output, c.output) << c.harness;
    EXPECT_EQ(run.error, c.error) << c.harness;
  }
}

TEST(HookProxyEndToEnd, DaemonDecisionRoundTrip) {
  testing::TempDir home;
  LoopbackHttpServer daemon({.bytes = http_reply(R"({"policy_action":"review","reason":"Needs a look","trace":[1]})")});
  lay_out_daemon(home.path(), daemon.port());
  const std::string event = R"({"hook_event_name":"PreToolUse","tool_input":{"command":"rm -rf build"}})";
  const ProcessRun run = run_process(executable, {hook_switch, config_for(home.path(), "omp")}, {.input = event});
  // The daemon's "review" becomes "ask" with exit code 2; its reason is passed on, its "trace" is
  // not.
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.output,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask","permissionDecisionReason":"Needs a look"}})");
  EXPECT_EQ(run.error, "");
  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request is compared byte for byte: the host comes from the state file, and the body is the
  // event exactly as it was read.
  EXPECT_EQ(requests[0], "POST /v1/hooks/omp HTTP/1.1\r\nHost: localhost:" + std::to_string(daemon.port()) +
                             "\r\nContent-Type: application/json\r\nX-Tavren-Token: e2e-token\r\nContent-Length: " +
                             std::to_string(event.size()) + "\r\nConnection: close\r\n\r\n" + event);
}

TEST(HookProxyEndToEnd, InvalidUtf8EventReachesTheDaemonWithReplacementCharacters) {
  testing::TempDir home;
  LoopbackHttpServer daemon({.bytes = http_reply(R"({"continue":true})")});
  lay_out_daemon(home.path(), daemon.port(), "127.0.0.1");
  const ProcessRun run = run_process(executable, {hook_switch, config_for(home.path(), "pi")},
                                     {.input = "{\"event\":\"Stop\",\"x\":\"\xFF\xC3\"}"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, R"({"hookSpecificOutput":{"hookEventName":"Stop","permissionDecision":"allow"}})");
  ASSERT_EQ(daemon.requests().size(), 1u);
  // Each bad byte is replaced separately: FF is never valid in UTF-8, and C3 needs a continuation
  // byte but is followed by a quote. Two bytes thus become two U+FFFD, each encoded as EF BF BD.
  EXPECT_TRUE(daemon.requests()[0].ends_with("\r\n\r\n{\"event\":\"Stop\",\"x\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}"));
}

TEST(HookProxyEndToEnd, StalledDaemonGivesTheFallbackWithinTheBudget) {
  testing::TempDir home;
  // The 60 s delay exceeds both the proxy's budget and the 20 s limit of run_process, so a proxy
  // that kept waiting would be killed and fail the checks.
  LoopbackHttpServer daemon({.bytes = http_reply("{}"), .delay = std::chrono::seconds(60)});
  lay_out_daemon(home.path(), daemon.port());
  // A budget of 8 s gives the daemon 4 s; the whole run, the proxy's start included, fits the budget.
  const auto start = std::chrono::steady_clock::now();
  const ProcessRun run = run_process(executable, {hook_switch, config_for(home.path(), "zcode", "8")},
                                     {.input = R"({"hook_event_name":"PreToolUse"})"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.output.find(pause_text), std::string::npos);
}

TEST(HookProxyEndToEnd, InputLimitsAndClosedOutput) {
  testing::TempDir home;
  const std::string config = config_for(home.path(), "pi");
  const std::string stop = R"({"event":"Stop"})";
  // The event takes 16 bytes and 1,048,560 spaces fill it up to exactly 1 MiB; trailing spaces do
  // not change the JSON.
  const std::string largest = stop + std::string(1024 * 1024 - stop.size(), ' ');
  const std::string stop_output = R"({"continue":true,"hookSpecificOutput":{"hookEventName":"Stop"}})";

  ProcessRun run = run_process(executable, {hook_switch, config}, {.input = largest});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, stop_output);

  // One byte more is refused outright, with no fallback decision printed.
  run = run_process(executable, {hook_switch, config}, {.input = largest + " "});
  EXPECT_EQ(run.exit_code, 125);
  EXPECT_EQ(run.output, "");

  run = run_process(executable, {hook_switch, config}, {.input = ""});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "{}");

  // The longest item the kernel passes on is one byte short of the limit (its size counts the NUL).
  const std::string long_config = config + std::string(128 * 1024 - 1 - config.size(), '\n');
  // The padding is newlines, which JSON ignores after the object, so the result must equal that of
  // the short configuration.
  run = run_process(executable, {hook_switch, long_config}, {.input = stop});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, stop_output);

  // The read end is closed before any input is sent, so the answer has nowhere to go. The child
  // inherits the ignored SIGPIPE, so its write fails with an error and it can still exit with 125
  // instead of dying from the signal.
  run = run_process(executable, {hook_switch, config}, {.input = stop, .close_output = true});
  EXPECT_EQ(run.exit_code, 125);
}

}  // namespace
}  // namespace tavren
