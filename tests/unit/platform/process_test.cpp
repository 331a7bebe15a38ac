/*
 * Tests how child processes are started, read, waited for and ended, using a helper program whose
 * arguments are steps to carry out. Most tests spawn the helper, drain its output and then check
 * its exit code. Those about process groups have the helper write process ids to files, so that
 * processes this one did not start itself can be checked as well. The last tests run in forked
 * processes of their own, because they end the process or change its state for good.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "platform/environment.h"
#include "support/temp_dir.h"
#include "unit/platform/process_test_support.h"

namespace tavren::platform {
namespace {

using namespace std::chrono_literals;
using testing::child_helper_path;
using testing::process_ends_soon;
using testing::process_is_running;
using testing::read_pid_file;
using testing::TempDir;

// Starts the helper with the given steps as its arguments. With no steps it just ends with code 0;
// without capture its output can't be read.
std::expected<ChildProcess, SpawnError> spawn_helper(std::vector<std::string> steps, bool capture = true) {
  return spawn_process(SpawnRequest{
      .program = child_helper_path(),
      .arguments = std::move(steps),
      .environment = child_environment(),
      .capture_output = capture,
  });
}

struct Output {
  std::string output;
  std::string error;
};

// Everything the child writes until both its streams end.
Output read_to_end(ChildProcess& child) {
  Output collected;
  char buffer[4096];
  // Bounds the whole loop, so a child that keeps a stream open fails the test's comparison instead
  // of hanging it.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    // One buffer serves both streams; the callback copies the bytes out before the next read
    // overwrites them. Each call waits at most 15 ms, which lets the loop look at its deadline
    // again.
    auto state = child.read_output(buffer, [&](ChildStream stream, std::span<const char> bytes) {
      (stream == ChildStream::output ? collected.output : collected.error).append(bytes.data(), bytes.size());
    }, 15ms);
    EXPECT_TRUE(state) << state.error().message();
    if (!state || !state->any_open()) break;
  }
  return collected;
}

// The result has two layers: the outer one is empty when waiting failed, the inner one when the
// child still runs. Both give -1, which is no exit code a child can have, so the caller's
// comparison fails too.
int wait_for_exit_code(ChildProcess& child) {
  auto exited = child.wait_for_exit(10s);
  EXPECT_TRUE(exited && *exited) << "the child did not end";
  return exited && *exited ? **exited : -1;
}

// A final newline adds no extra line, but empty lines in between are kept, so an empty argument
// printed on its own line is not lost.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST(ProcessTest, ArgumentsReachTheChildUnchangedWithoutAShell) {
  // Each argument is one a shell would split, run, unquote or drop. The last is a backslash and an
  // n, not a newline, so it still fits on one output line. Had the second been run, it would have
  // left the file looked for at the end.
  const std::vector<std::string> arguments = {"two words", "$(touch /tmp/tavren-never)", "'\";|&<>*", "", "\\n"};
  std::vector<std::string> steps = {"args"};
  steps.insert(steps.end(), arguments.begin(), arguments.end());
  auto child = spawn_helper(steps);
  ASSERT_TRUE(child);
  EXPECT_EQ(lines_of(read_to_end(*child).output), arguments);
  EXPECT_EQ(wait_for_exit_code(*child), 0);
  EXPECT_FALSE(std::filesystem::exists("/tmp/tavren-never"));
}

TEST(ProcessTest, ReportsExitCodesAndEndingSignals) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    int exit_code;
  };
  // An ending signal is reported as 128 plus its number, as shells do: SIGTERM gives 143.
  const Case cases[] = {
      {"success", {}, 0},
      {"exit code 2", {"exit", "2"}, 2},
      {"exit code 255", {"exit", "255"}, 255},
      {"ended by SIGTERM", {"signal", "15"}, 128 + 15},
  };
  for (const auto& test : cases) {
    auto child = spawn_helper(test.steps, false);
    ASSERT_TRUE(child) << test.name;
    EXPECT_EQ(wait_for_exit_code(*child), test.exit_code) << test.name;
  }
}

TEST(ProcessTest, StartFailuresNameTheStartStage) {
  TempDir dir;
  // A file made through a stream gets no execute permission, which is what this case needs.
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  struct Case {
    const char* name;
    std::filesystem::path program;
    std::errc error;
  };
  const Case cases[] = {
      {"missing program", dir / "missing", std::errc::no_such_file_or_directory},
      {"not executable", dir / "not-executable", std::errc::permission_denied},
      {"a directory", dir.path(), std::errc::permission_denied},
  };
  for (const auto& test : cases) {
    auto child = spawn_process(SpawnRequest{.program = test.program, .arguments = {}, .environment = child_environment()});
    ASSERT_FALSE(child) << test.name;
    EXPECT_EQ(child.error().stage, SpawnStage::start) << test.name;
    // Compares the system's error code with a portable condition, so the test needs no raw errno
    // values.
    EXPECT_TRUE(child.error().error == test.error) << test.name << ": " << child.error().error.message();
  }
}

TEST(ProcessTest, ChildGetsNullInputAndOnlyTheStandardDescriptors) {
  // A descriptor opened without close-on-exec, as a library might do behind our back.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto child = spawn_helper({"stdin", "fds"});
  ::close(leaked);
  ASSERT_TRUE(child);
  // Both streams are read to their end before the exit code is awaited; a child blocked on a full
  // pipe would otherwise never finish.
  auto lines = lines_of(read_to_end(*child).output);
  EXPECT_EQ(wait_for_exit_code(*child), 0);
  // The helper lists its open descriptors, so the one opened above would show up as an additional
  // number after 2.
  EXPECT_EQ(lines, (std::vector<std::string>{"stdin=null", "stdin-bytes=0", "0", "1", "2"}));
}

TEST(ProcessTest, AProgramThisProcessBecomesInheritsOnlyTheStandardDescriptors) {
  int output[2];
  ASSERT_EQ(::pipe(output), 0);
  // The fork lets the copy replace itself with the helper while the test program stays behind to
  // read what it prints.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Descriptors opened without close-on-exec, as a library might do behind our back: a file and
    // a listening socket the new program would want to open again.
    const int file = ::open("/dev/null", O_RDONLY);
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    // The copy must leave through _exit, or it would go on running the test program's own code.
    // The codes 90, 91 and 92 tell which step failed.
    if (file < 0 || socket < 0 || ::dup2(output[1], STDOUT_FILENO) < 0) ::_exit(90);
    if (close_descriptors_on_exec()) ::_exit(91);
    const std::string helper = child_helper_path().string();
    char fds_step[] = "fds";
    char* arguments[] = {const_cast<char*>(helper.c_str()), fds_step, nullptr};
    ::execv(helper.c_str(), arguments);
    ::_exit(92);
  }
  ::close(output[1]);
  std::string printed;
  char buffer[256];
  // The read reports the end only when no write end is left open, so the parent has to close its
  // own copy before this loop.
  for (ssize_t count; (count = ::read(output[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, static_cast<std::size_t>(count));
  ::close(output[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(lines_of(printed), (std::vector<std::string>{"0", "1", "2"}));
}

TEST(ProcessTest, ChildStartsWithDefaultSignalHandling) {
  // An ignored SIGPIPE here must not make the child ignore it.
  struct sigaction ignore {}, previous{};
  // An ignored signal stays ignored across exec, unlike one with a handler, so without a reset the
  // child would inherit this setting.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  auto child = spawn_helper({"sigpipe"});
  // Restored before the first assertion, since a failed ASSERT leaves the test at once and would
  // keep SIGPIPE ignored for the tests after it.
  sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(child);
  EXPECT_EQ(read_to_end(*child).output, "sigpipe=default\n");
  EXPECT_EQ(wait_for_exit_code(*child), 0);
}

TEST(ProcessTest, BothStreamsArriveApartAndEndWithTheChild) {
  // Both amounts are larger than the 65536 bytes a Linux pipe holds by default. The child would
  // block for good if the reader drained only one stream, or waited for the exit first.
  auto child = spawn_helper({"print", "to output", "eprint", "to error", "out", "100000", "err", "70000"});
  ASSERT_TRUE(child);
  auto collected = read_to_end(*child);
  EXPECT_EQ(collected.output, "to output\n" + std::string(100000, 'o'));
  EXPECT_EQ(collected.error, "to error\n" + std::string(70000, 'e'));
  EXPECT_EQ(wait_for_exit_code(*child), 0);
}

TEST(ProcessTest, WithoutCaptureThereAreNoStreams) {
  auto child = spawn_helper({"print", "to the null device"}, false);
  ASSERT_TRUE(child);
  char buffer[64];
  // A timeout of zero must return at once with both streams reported as closed; the callback fails
  // the test if it is ever called.
  auto state = child->read_output(buffer, [](ChildStream, std::span<const char>) { ADD_FAILURE() << "output"; }, 0ns);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->any_open());
  EXPECT_EQ(wait_for_exit_code(*child), 0);
}

TEST(ProcessTest, WaitForExitIsBoundedWhileTheChildRuns) {
  auto child = spawn_helper({"sleep", "30000"}, false);
  ASSERT_TRUE(child);
  auto exited = child->wait_for_exit(20ms);
  ASSERT_TRUE(exited);
  // An empty inner value means the time ran out while the child was still running, which is not an
  // error.
  EXPECT_FALSE(*exited);
  child->terminate_group();
  // Waiting for no time at all already finds the exit code, 128 + 9 = 137, so ending the group
  // must include collecting the child.
  auto after = child->wait_for_exit(0ns);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 128 + SIGKILL);
}

TEST(ProcessTest, DroppingARunningChildEndsItsWholeGroup) {
  TempDir dir;
  std::optional<pid_t> child_pid, grandchild_pid;
  {
    // The grandchild is started by the helper and stays in its group; it shows that more than the
    // direct child is ended.
    auto child = spawn_helper({"pidfile", (dir / "child").string(), "grandchild", "30000", (dir / "grandchild").string(),
                               "sleep", "30000"});
    ASSERT_TRUE(child);
    child_pid = read_pid_file(dir / "child");
    grandchild_pid = read_pid_file(dir / "grandchild");
    ASSERT_TRUE(child_pid && grandchild_pid);
    EXPECT_EQ(*child_pid, child->id());
    EXPECT_EQ(::getpgid(*grandchild_pid), child->id()) << "the child leads its own process group";
  }
  // The child must be gone as soon as the object is dropped. The grandchild is not this process's
  // own child and can't be waited for, so it is given a little time.
  EXPECT_FALSE(process_is_running(*child_pid));
  EXPECT_TRUE(process_ends_soon(*grandchild_pid));
  testing::end_process(grandchild_pid);
}

TEST(ProcessTest, AChildThatEndedByItselfLeavesWhatItStartedRunning) {
  TempDir dir;
  std::optional<pid_t> daemon_pid;
  {
    // Something the child started and left running, such as a daemon that closed its streams.
    auto child = spawn_helper({"daemon", "30000", (dir / "daemon").string()}, false);
    ASSERT_TRUE(child);
    // Seeing the exit is what separates this from dropping a running child: once it has been
    // collected, the destructor leaves the group alone.
    EXPECT_EQ(wait_for_exit_code(*child), 0);
    daemon_pid = read_pid_file(dir / "daemon");
    ASSERT_TRUE(daemon_pid);
  }
  EXPECT_TRUE(process_is_running(*daemon_pid));
  testing::end_process(daemon_pid);
}

TEST(ProcessTest, TerminatingAfterTheChildEndedEndsWhatItLeftInItsGroup) {
  TempDir dir;
  auto child = spawn_helper({"daemon", "30000", (dir / "daemon").string()}, false);
  ASSERT_TRUE(child);
  EXPECT_EQ(wait_for_exit_code(*child), 0);
  auto daemon_pid = read_pid_file(dir / "daemon");
  ASSERT_TRUE(daemon_pid);
  // The daemon is still a member of the group, which keeps the group's id from being given to
  // other processes, so the signal reaches only what the child left behind.
  child->terminate_group();
  EXPECT_TRUE(process_ends_soon(*daemon_pid));
  testing::end_process(daemon_pid);
}

TEST(ProcessTest, MoveAssignmentEndsTheChildHeldBefore) {
  TempDir dir;
  auto first = spawn_helper({"pidfile", (dir / "first").string(), "sleep", "30000"}, false);
  ASSERT_TRUE(first);
  auto first_pid = read_pid_file(dir / "first");
  ASSERT_TRUE(first_pid);
  auto second = spawn_helper({}, false);
  ASSERT_TRUE(second);
  *first = std::move(*second);
  EXPECT_FALSE(process_is_running(*first_pid));
  EXPECT_EQ(wait_for_exit_code(*first), 0);
}

// --- the child groups ended with this process ---------------------------------------------------

// A child of the helper that sleeps, with its id in a file; listed or not.
std::expected<ChildProcess, SpawnError> spawn_sleeper(const std::filesystem::path& pid_file, bool listed,
                                                      std::vector<std::string> more_steps = {}) {
  // The steps run in order, so the id file is written before the further steps and before the long
  // sleep. Once a later step's file exists, this one does too.
  std::vector<std::string> steps = {"pidfile", pid_file.string()};
  steps.insert(steps.end(), more_steps.begin(), more_steps.end());
  steps.insert(steps.end(), {"sleep", "30000"});
  return spawn_process(SpawnRequest{
      .program = child_helper_path(),
      .arguments = std::move(steps),
      .environment = child_environment(),
      .capture_output = false,
      .end_with_this_process = listed,
  });
}

// What a signal finds in a process that ends its children with it, each case in a process of its
// own (a death test): a listed child with a grandchild in its group, and an unlisted child.
TEST(ChildGroupsDeathTest, ATerminationSignalEndsTheListedGroupsBeforeItTakesItsCourse) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the forked process keeps this test's folder
  // What the signal is set to do before the groups are hooked up to it.
  enum class Before { default_action, handler, ignored };
  struct Case {
    const char* name;
    int signal_number;
    Before before;
    bool groups_ended;
  };
  const Case cases[] = {
      {"Ctrl-C", SIGINT, Before::default_action, true},
      {"SIGTERM", SIGTERM, Before::default_action, true},
      {"a closed terminal", SIGHUP, Before::default_action, true},
      {"a handler found before runs after the groups are ended", SIGTERM, Before::handler, true},
      {"an ignored signal stays ignored", SIGHUP, Before::ignored, false},
  };
  constexpr int handler_exit_code = 7;
  constexpr int survived_exit_code = 3;
  for (const Case& test : cases) {
    TempDir dir;
    // Runs only in the forked process of each case and never returns: it ends by the signal,
    // through the handler or with one of the exit codes.
    auto body = [&] {
      // These settings come before the call that takes over the signals, because the test is about
      // what that call finds and has to respect.
      if (test.before == Before::handler) ::signal(test.signal_number, [](int) { ::_exit(handler_exit_code); });
      if (test.before == Before::ignored) ::signal(test.signal_number, SIG_IGN);
      auto listed = spawn_sleeper(dir / "listed", true, {"grandchild", "30000", (dir / "grandchild").string()});
      auto unlisted = spawn_sleeper(dir / "unlisted", false);
      // Waits for the ids on file, so that the signal doesn't arrive before the children are up.
      // The listed child's file needs no check, as it is written before the grandchild is started.
      if (!listed || !unlisted || !read_pid_file(dir / "grandchild") || !read_pid_file(dir / "unlisted")) ::_exit(90);
      if (end_child_groups_on_termination_signals()) ::_exit(91);
      ::kill(::getpid(), test.signal_number);
      ::_exit(survived_exit_code);
    };
    switch (test.before) {
      case Before::default_action:
        // The process has to die by the signal itself, not by an exit code, so that whoever waits
        // for it sees the real cause.
        EXPECT_EXIT(body(), ::testing::KilledBySignal(test.signal_number), "") << test.name;
        break;
      case Before::handler:
        EXPECT_EXIT(body(), ::testing::ExitedWithCode(handler_exit_code), "") << test.name;
        break;
      case Before::ignored:
        // Reached only when the signal had no effect and the process ran on to its last line.
        EXPECT_EXIT(body(), ::testing::ExitedWithCode(survived_exit_code), "") << test.name;
        break;
    }
    // The ids come from the files because the variables set in the forked process are gone with
    // it.
    const auto listed = read_pid_file(dir / "listed");
    const auto grandchild = read_pid_file(dir / "grandchild");
    const auto unlisted = read_pid_file(dir / "unlisted");
    ASSERT_TRUE(listed && grandchild && unlisted) << test.name;
    if (test.groups_ended) {
      EXPECT_TRUE(process_ends_soon(*listed)) << test.name;
      EXPECT_TRUE(process_ends_soon(*grandchild)) << test.name << ": the whole group";
    } else {
      // An ignored signal doesn't end the process, so its children must not be ended either.
      EXPECT_TRUE(process_is_running(*listed)) << test.name;
    }
    EXPECT_TRUE(process_is_running(*unlisted)) << test.name << ": an unlisted child is left alone";
    // Nobody else would end the processes still running here; they would sleep on for up to 30
    // seconds.
    for (const auto& pid : {listed, grandchild, unlisted}) testing::end_process(pid);
  }
}

// The forked process reports through its exit code: 90 to 93 name the step that failed and 0 means
// that all passed. The refusal must look like a start failure with ECANCELED.
TEST(ChildGroupsDeathTest, OnceTheGroupsAreEndedNoListedChildStarts) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  // A process about to end: the running listed child is ended, a new one is refused, an unlisted
  // one still starts.
  EXPECT_EXIT(
      {
        auto running = spawn_sleeper(dir / "running", true);
        if (!running || !read_pid_file(dir / "running")) ::_exit(90);
        end_child_groups_of_this_process();
        auto exited = running->wait_for_exit(10s);
        if (!exited || *exited != 128 + SIGKILL) ::_exit(91);
        auto refused = spawn_sleeper(dir / "refused", true);
        if (refused || refused.error().stage != SpawnStage::start || refused.error().error.value() != ECANCELED) {
          ::_exit(92);
        }
        auto unlisted = spawn_process(SpawnRequest{.program = child_helper_path(), .arguments = {},
                                                   .environment = child_environment(), .capture_output = false});
        if (!unlisted || unlisted->wait_for_exit(10s) != std::optional<int>(0)) ::_exit(93);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The helper writes its id file as its first step, so a missing file shows that the refused
  // child never ran.
  EXPECT_FALSE(std::filesystem::exists(dir / "refused"));
}

}  // namespace
}  // namespace tavren::platform
