/*
 * Runs real child processes through the command runner and checks what comes back: the output with
 * an exit code, or a CoreError. Most tests hand a list of step words to a helper program, which
 * writes, sleeps or starts further processes as told. Where the lifetime of a process matters, its
 * pid goes into a file in a TempDir and is read back once the run has returned, and a process that
 * may outlive the run is ended by the test. The last two tests go through run_core_action, which
 * has to find a Core first, so they set up the environment and the cached managed path beforehand.
 */
#include "core/core_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "core/core_executable.h"
#include "support/fake_core.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "unit/platform/process_test_support.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::child_helper_path;
using testing::process_ends_soon;
using testing::read_pid_file;
using testing::ScopedVariable;
using testing::TempDir;

// The budget cases count in this unit: a total of 2 * mib is the most that is expected to fit.
constexpr std::size_t mib = 1024 * 1024;

// The steps become the child's arguments. The default deadline of 20 s only bounds a helper that
// hangs; tests about timing pass their own.
CoreResult<CoreCommandOutput> run_helper(const std::vector<std::string>& steps,
                                         std::chrono::nanoseconds deadline = 20s,
                                         const std::vector<platform::EnvironmentVariable>& extra = {}) {
  return run_core_command(child_helper_path(), steps, deadline, extra);
}

// std::getline drops the line break, so a text gives the same lines with or without a final one,
// while an empty line in the middle is kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Puts the kind of failure into assertion messages. The error is asked for only when the result
// holds no value.
std::string kind_name(const CoreResult<CoreCommandOutput>& result) {
  return result ? "success" : std::string(core_error_support_code(result.error()));
}

// Both streams draw on one total. One mib on each fits exactly, but mib and mib + 1 fail although
// each stream alone is far below the limit. The flood case shows that standard error counts even
// when there is hardly any output.
TEST(CoreCommandRunnerTest, OutputBudgetIsSharedByBothStreams) {
  struct Case {
    const char* name;
    std::size_t output_bytes;
    std::size_t error_bytes;
    bool fits;
  };
  const Case cases[] = {
      {"one byte under the budget", 2 * mib - 1, 0, true},
      {"exactly the budget on standard output", 2 * mib, 0, true},
      {"exactly the budget on standard error", 0, 2 * mib, true},
      {"exactly the budget split across both", mib, mib, true},
      {"one byte over on standard output", 2 * mib + 1, 0, false},
      {"one byte over, split across both", mib, mib + 1, false},
      {"standard error flood with little output", 10, 8 * mib, false},
  };
  for (const auto& test : cases) {
    auto result = run_helper({"out", std::to_string(test.output_bytes), "err", std::to_string(test.error_bytes)});
    // Going over the budget gives an error and not a shortened output, so there is nothing further
    // to compare.
    if (!test.fits) {
      ASSERT_FALSE(result) << test.name;
      EXPECT_EQ(result.error(), CoreError::output_too_large()) << test.name;
      continue;
    }
    ASSERT_TRUE(result) << test.name << ": " << kind_name(result);
    // The streams are filled with different letters, so bytes that land in the wrong stream show
    // up as well as lost ones.
    EXPECT_EQ(result->standard_output, std::string(test.output_bytes, 'o')) << test.name;
    EXPECT_EQ(result->standard_error, std::string(test.error_bytes, 'e')) << test.name;
    EXPECT_EQ(result->exit_code, 0) << test.name;
  }
}

TEST(CoreCommandRunnerTest, AnEndlessFloodIsCutOffAtOnce) {
  TempDir dir;
  // The bound of 10 s lies far below the deadline of 60 s, so a runner that kept reading until the
  // deadline would fail here, and with another error too.
  const auto start = Clock::now();
  // The pid step has to stand before the flood, because the child is ended while still writing and
  // gets to no later step.
  auto result = run_helper({"pidfile", (dir / "child").string(), "out", "100000000000"}, 60s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::output_too_large());
  EXPECT_LT(Clock::now() - start, 10s) << "the flooding child was not ended";
  auto pid = read_pid_file(dir / "child");
  ASSERT_TRUE(pid);
  // Asked without any waiting: the direct child must be gone by the time the runner returns.
  EXPECT_FALSE(testing::process_is_running(*pid));
}

// The budget is spent after the child has ended, by what it left running with its output: the
// runner gives up on the command and ends everything in the child's group, as at the deadline.
TEST(CoreCommandRunnerTest, AnOverflowAfterTheChildEndedEndsItsGroup) {
  TempDir dir;
  // The total is one byte over the budget, so the limit is crossed only by the last byte written.
  // The long deadline keeps a timeout from being the reason the run ends.
  auto result = run_helper({"pidfile", (dir / "child").string(), "late-out", std::to_string(core_output_budget_bytes + 1),
                            "30000", (dir / "grandchild").string()},
                           60s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::output_too_large());
  auto child = read_pid_file(dir / "child");
  auto grandchild = read_pid_file(dir / "grandchild");
  ASSERT_TRUE(child && grandchild);
  EXPECT_FALSE(testing::process_is_running(*child));
  // The grandchild is not a child of the test program, which therefore cannot wait for it, so its
  // end is given a moment to show.
  EXPECT_TRUE(process_ends_soon(*grandchild)) << "what the child left holding its output still runs";
  // Cleans up if the expectation above failed. That one is an EXPECT so that this line is still
  // reached.
  testing::end_process(grandchild);
}

// A Core may start its daemon in a command that succeeds: the runner leaves it running.
TEST(CoreCommandRunnerTest, ACommandThatSucceedsLeavesWhatItStartedRunning) {
  TempDir dir;
  auto result = run_helper({"daemon", "30000", (dir / "daemon").string(), "print", "started"});
  auto daemon = read_pid_file(dir / "daemon");
  ASSERT_TRUE(result) << kind_name(result);
  EXPECT_EQ(result->standard_output, "started\n");
  ASSERT_TRUE(daemon);
  // Success is the one outcome where the group is left alone; after an overflow or a timeout the
  // same kind of process must be gone.
  EXPECT_TRUE(testing::process_is_running(*daemon));
  // The runner has left the daemon alive, so nothing else would end it before its own time is up.
  testing::end_process(daemon);
}

// A non-zero exit is no failure of the runner: the result still holds a value with both outputs,
// and the caller has to look at exit_code.
TEST(CoreCommandRunnerTest, ExitCodesAreGivenBackWithTheOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    // An end by signal shares this field as 128 plus the signal number, so SIGKILL, which is 9,
    // gives 137.
    std::int32_t exit_code;
  };
  const Case cases[] = {
      {"success", {"print", "out", "eprint", "err"}, 0},
      {"exit code 2", {"print", "out", "eprint", "err", "exit", "2"}, 2},
      {"ended by SIGKILL", {"print", "out", "eprint", "err", "signal", "9"}, 128 + 9},
  };
  for (const auto& test : cases) {
    auto result = run_helper(test.steps);
    ASSERT_TRUE(result) << test.name << ": " << kind_name(result);
    EXPECT_EQ(result->standard_output, "out\n") << test.name;
    EXPECT_EQ(result->standard_error, "err\n") << test.name;
    EXPECT_EQ(result->exit_code, test.exit_code) << test.name;
  }
}

// A shell would split "two words" in two, strip the quotes and run the touch commands. Each
// argument has to arrive exactly as given instead.
TEST(CoreCommandRunnerTest, ArgumentsArePassedAsAVectorNeverThroughAShell) {
  TempDir dir;
  // Both touch commands name the same file, so a single check for "ran" at the end covers them.
  const std::vector<std::string> arguments = {"desktop", "two words", "$(touch " + (dir / "ran").string() + ")",
                                              "; touch " + (dir / "ran").string(), "", "\"quoted\""};
  std::vector<std::string> steps = {"args"};
  steps.insert(steps.end(), arguments.begin(), arguments.end());
  auto result = run_helper(steps);
  ASSERT_TRUE(result) << kind_name(result);
  // The helper prints one argument per line, so this comparison covers their number, order and
  // content together.
  EXPECT_EQ(lines_of(result->standard_output), arguments);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

// There are two ways to reach the deadline. In the first case the child itself is still sleeping.
// In the second it has exited, but the grandchild keeps the output open, so the runner sees no end
// of file. Both must count as a timeout.
TEST(CoreCommandRunnerTest, TheDeadlineEndsTheChildAndEverythingInItsGroup) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"child still running",
       {"pidfile", (dir / "child").string(), "grandchild", "30000", (dir / "grandchild").string(), "sleep", "30000"}},
      {"child ended, a grandchild holds the output",
       {"pidfile", (dir / "child").string(), "grandchild", "30000", (dir / "grandchild").string(), "print", "x"}},
  };
  for (const auto& test : cases) {
    // Pid files left by the first case would otherwise be taken for those of the second if its
    // processes failed to start.
    std::filesystem::remove(dir / "child");
    std::filesystem::remove(dir / "grandchild");
    constexpr auto deadline = 3s;  // time enough for the child and the grandchild to start
    const auto start = Clock::now();
    auto result = run_helper(test.steps, deadline);
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(result) << test.name;
    EXPECT_EQ(result.error(), CoreError::timeout()) << test.name;
    // The lower bound shows that the runner did not give up when the child exited in the second
    // case. The upper bound, 8 s in all, leaves room for a slow machine.
    EXPECT_GE(elapsed, deadline) << test.name;
    EXPECT_LT(elapsed, deadline + 5s) << test.name;
    auto child = read_pid_file(dir / "child");
    auto grandchild = read_pid_file(dir / "grandchild");
    ASSERT_TRUE(child && grandchild) << test.name;
    EXPECT_FALSE(testing::process_is_running(*child)) << test.name;
    EXPECT_TRUE(process_ends_soon(*grandchild)) << test.name;
    testing::end_process(grandchild);
  }
}

// Ending the group does not reach a process that has left it, and this one still holds the output.
// The runner has to stop reading at the deadline without waiting for end of file.
TEST(CoreCommandRunnerTest, AGrandchildOutsideTheGroupCannotHoldTheRunnerPastTheDeadline) {
  TempDir dir;
  constexpr auto deadline = 2s;  // time enough for the grandchild to start
  const auto start = Clock::now();
  auto result = run_helper({"escaped-grandchild", "30000", (dir / "escaped").string()}, deadline);
  const auto elapsed = Clock::now() - start;
  const auto escaped = read_pid_file(dir / "escaped");
  // Done before the assertions, since a failed ASSERT returns from the test and would leave this
  // process running.
  testing::end_process(escaped);
  ASSERT_TRUE(escaped) << "the grandchild did not start";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::timeout());
  EXPECT_LT(elapsed, deadline + 5s);
}

TEST(CoreCommandRunnerTest, ConcurrentRunsDoNotHoldEachOthersPipes) {
  // A short command started before and one started after a long one: neither may be kept open by
  // the long one's child, which would inherit their pipes if descriptors leaked into it.
  auto timed_run = [](std::vector<std::string> steps, std::chrono::nanoseconds deadline) {
    // Each run takes its time inside its own thread, so time spent waiting for another run's
    // future is not counted.
    const auto start = Clock::now();
    auto result = run_helper(steps, deadline);
    return std::pair(std::move(result), Clock::now() - start);
  };
  // Held open, a short command would end with the long one's child, at its deadline of 10 s.
  auto short_before = std::async(std::launch::async, timed_run, std::vector<std::string>{"sleep", "300"}, 20s);
  // The pauses spread the starts, so that the first short command still has its pipes open when
  // the long one's child is created.
  std::this_thread::sleep_for(50ms);
  auto long_run = std::async(std::launch::async, timed_run, std::vector<std::string>{"sleep", "30000"}, 10s);
  std::this_thread::sleep_for(50ms);
  auto short_after = std::async(std::launch::async, timed_run, std::vector<std::string>{"sleep", "100"}, 20s);

  // Pointers are used because a std::future cannot be copied into the list.
  for (auto* run : {&short_before, &short_after}) {
    auto [result, elapsed] = run->get();
    EXPECT_TRUE(result) << kind_name(result);
    // The limit of 6 s separates the two outcomes: well above what a short command needs, well
    // below the long run's 10 s.
    EXPECT_LT(elapsed, 6s) << "a short command was held open by the long one";
  }
  auto [long_result, long_elapsed] = long_run.get();
  // The timeout also shows that the long child was alive the whole time, so the short runs did
  // have something that could hold them open.
  ASSERT_FALSE(long_result);
  EXPECT_EQ(long_result.error(), CoreError::timeout());
}

TEST(CoreCommandRunnerTest, ChildEnvironmentCarriesTheMarkerAndExtrasButNotTheSecret) {
  // Set in the test program itself, whose environment the child's is built from. This variable has
  // to be taken out on the way, while the one below has to pass through.
  ScopedVariable secret("ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET", "signing-key");
  ScopedVariable inherited("TAVREN_TEST_INHERITED", "kept");
  struct Case {
    const char* name;
    // Extras are applied after the marker and in order, so of two entries with one name the later
    // value must be present, and an extra may even replace the marker.
    std::vector<platform::EnvironmentVariable> extra;
    std::vector<std::string> present;
  };
  const Case cases[] = {
      {"no extras", {}, {"ORVEL_TAVREN_DESKTOP=1", "TAVREN_TEST_INHERITED=kept"}},
      {"extras in order",
       {{"ORVEL_TAVREN_APPROVAL_PROOF", "first"}, {"ORVEL_TAVREN_APPROVAL_PROOF", "second"}},
       {"ORVEL_TAVREN_DESKTOP=1", "ORVEL_TAVREN_APPROVAL_PROOF=second"}},
      {"extra replaces the marker", {{"ORVEL_TAVREN_DESKTOP", "0"}}, {"ORVEL_TAVREN_DESKTOP=0"}},
  };
  for (const auto& test : cases) {
    auto result = run_helper({"env"}, 20s, test.extra);
    ASSERT_TRUE(result) << test.name << ": " << kind_name(result);
    auto lines = lines_of(result->standard_output);
    for (const auto& entry : test.present) {
      // Counted, not just searched for, so that a doubled entry fails too.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), entry), 1) << test.name << ": " << entry;
    }
    auto name_count = [&](std::string_view name) {
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        // The "=" keeps a name from matching longer ones that begin with it: without it,
        // ORVEL_TAVREN_DESKTOP would also count ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET.
        return line.starts_with(std::string(name) + "=");
      });
    };
    // When an extra replaces the marker, this shows that the old value is not left beside the new
    // one.
    EXPECT_EQ(name_count("ORVEL_TAVREN_DESKTOP"), 1) << test.name;
    EXPECT_EQ(name_count("ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET"), 0) << test.name;
  }
}

TEST(CoreCommandRunnerTest, ChildReadsNothingAndInheritsOnlyItsStandardStreams) {
  // Such a descriptor survives exec, so the helper would list it unless the runner kept it from
  // the child.
  int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(leaked, 0);
  auto result = run_helper({"stdin", "fds"});
  ::close(leaked);
  // The descriptor is closed before this line, so a failed assertion does not leave it open for
  // later tests.
  ASSERT_TRUE(result) << kind_name(result);
  EXPECT_EQ(lines_of(result->standard_output),
            (std::vector<std::string>{"stdin=null", "stdin-bytes=0", "0", "1", "2"}));
}

// A missing file, a file without execute permission, a directory and an empty path all give the
// same error with the same detail.
TEST(CoreCommandRunnerTest, AProgramThatCannotBeStartedIsACommandFailure) {
  TempDir dir;
  // A file made by a stream gets no execute permission, and the temporary stream closes it at the
  // end of this statement.
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  const std::filesystem::path cases[] = {dir / "missing", dir / "not-executable", dir.path(), ""};
  for (const auto& path : cases) {
    auto result = run_core_command(path, {"--version"}, 5s);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error(), CoreError::command_failed(core_command_failed_detail())) << path;
  }
}

TEST(CoreCommandRunnerTest, CoreActionResolvesTheCoreFirst) {
  // The cached path is shared by the whole program, so a value from another test could otherwise
  // supply a Core here.
  set_cached_managed_core_path(std::nullopt);
  {
    // No override, no managed runtime and no bundled Core beside the test program: nothing starts.
    ScopedVariable no_override("ORVEL_TAVREN_DESKTOP_CORE", nullptr);
    auto result = run_core_action({"doctor", "--json"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CoreError::not_found());
  }
  {
    // An override that cannot be used has its own error and is not treated as if no override were
    // there.
    ScopedVariable unusable("ORVEL_TAVREN_DESKTOP_CORE", "");
    auto result = run_core_action({"doctor", "--json"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CoreError::invalid_executable());
  }
  {
    // The helper now serves as the Core, so the words of the action are its steps.
    ScopedVariable override_core("ORVEL_TAVREN_DESKTOP_CORE", child_helper_path().string());
    auto result = run_core_action({"print", "doctor"});
    ASSERT_TRUE(result) << kind_name(result);
    EXPECT_EQ(result->standard_output, "doctor\n");
  }
}

// Takes the whole way from finding the Core to running it. The fake Core logs how it was called,
// which shows the child's side of the rules tested above.
TEST(CoreCommandRunnerTest, TheFakeCoreAnswersThroughTheRunner) {
  using testing::FakeCore;
  using testing::FakeCoreCommand;
  using testing::FakeCoreReply;
  TempDir dir;
  FakeCore fake(dir.path());
  testing::ScopedFakeCoreEnvironment environment(fake);
  ScopedVariable secret("ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET", "signing-key");
  set_cached_managed_core_path(std::nullopt);

  auto healthy = run_core_action({"desktop", "bootstrap", "--json"});
  ASSERT_TRUE(healthy) << kind_name(healthy);
  EXPECT_EQ(healthy->exit_code, 0);
  EXPECT_EQ(nlohmann::json::parse(healthy->standard_output).at("schema"), "tavren-desktop-bootstrap.v1");
  auto calls = fake.invocations(FakeCoreCommand::bootstrap);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].desktop_env, std::optional<std::string>("1"));
  EXPECT_FALSE(calls[0].attestation_secret);
  EXPECT_EQ(calls[0].stdin_target, "/dev/null");
  EXPECT_TRUE(calls[0].inherited_fds.empty());
  // A group of its own lets the runner end the Core with all it started and leave the test program
  // out of it.
  EXPECT_EQ(calls[0].pgid, calls[0].pid) << "the Core leads its own process group";

  // The flood makes up the whole output here, so its size is exactly the budget and must fit. The
  // next reply adds one byte and must fail.
  fake.reply(FakeCoreCommand::doctor, FakeCoreReply::text("").stdout_flood(core_output_budget_bytes));
  auto at_budget = run_core_action({"doctor", "--json"});
  ASSERT_TRUE(at_budget) << kind_name(at_budget);
  EXPECT_EQ(at_budget->standard_output.size(), core_output_budget_bytes);

  fake.reply(FakeCoreCommand::doctor, FakeCoreReply::text("").stdout_flood(core_output_budget_bytes + 1));
  auto over_budget = run_core_action({"doctor", "--json"});
  ASSERT_FALSE(over_budget);
  EXPECT_EQ(over_budget.error(), CoreError::output_too_large());

  fake.reply(FakeCoreCommand::version, FakeCoreReply().hold_pipes(30s));
  // run_core_command takes a path and does no lookup, so the Core is resolved here first.
  auto selection = resolve_core_executable();
  ASSERT_TRUE(selection);
  auto version = run_core_command(selection->path, {"--version"}, 3s);  // time enough to log the call
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(), CoreError::timeout());
  auto version_calls = fake.invocations(FakeCoreCommand::version);
  ASSERT_EQ(version_calls.size(), 1u);
  // The pid is needed below, and it is known only if the fake Core logged the call before the
  // deadline ended it.
  ASSERT_TRUE(version_calls[0].grandchild_pid);
  EXPECT_TRUE(process_ends_soon(*version_calls[0].grandchild_pid)) << "the grandchild holding the pipes was ended";
  testing::end_process(version_calls[0].grandchild_pid);
}

}  // namespace
}  // namespace tavren
