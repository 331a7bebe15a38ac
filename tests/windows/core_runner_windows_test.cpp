// The Core command runner on Windows, against a small Windows child: argument vectors, the
// shared output budget, the deadline and the job object, the creation flags, handles and
// standard input, the environment.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <future>
#include <sstream>

#include "core/core_process.h"
#include "platform/windows/command_line.h"
#include "windows/windows_test_support.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using testing::child_helper_path;
using testing::ScopedVariable;
using testing::TempDir;

// Splits on line feeds only. A final line feed adds no empty last item: "a\n\nb\n" gives "a", "",
// "b", and empty text gives an empty list. A carriage return would stay in its line and make a
// comparison fail.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The steps are one flat list which the helper works through in order, each step followed by its
// own operands: {"print", "partial", "exit", "2"} is two steps. The default deadline is far longer
// than these steps take, so only the tests that pass a short one are meant to reach it.
CoreResult<CoreCommandOutput> run_helper(std::vector<std::string> steps, std::chrono::nanoseconds deadline = 30s,
                                         const std::vector<platform::EnvironmentVariable>& extra = {}) {
  return run_core_command(child_helper_path(), steps, deadline, extra);
}

TEST(WindowsCommandLine, EveryArgumentComesBackAsItWasGiven) {
  // Read back both by the system's own splitter and by a real child's C runtime.
  const std::vector<std::wstring> arguments = {
      L"plain",
      L"",
      L"two words",
      L"tab\there",
      L"say \"hi\"",
      L"\"",
      L"trailing backslash\\",
      L"C:\\Program Files\\Orvel\\",
      L"back\\\\\"slash",
      L"\\\\server\\share",
      L"a\\b",
      L"new\nline",
      L"caf\u00e9 \u65e5\u672c",
  };
  // The program path has a space, so it needs quoting too. The hardest arguments have backslashes
  // next to a quote: under the Windows splitting rules, two backslashes and a literal quote must
  // be written as five backslashes and a quote, while the backslashes in a\b stay single.
  const std::wstring line = platform::windows::build_command_line(L"C:\\Program Files\\x\\child.exe", arguments);
  int count = 0;
  LPWSTR* parsed = ::CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(parsed, nullptr);
  // Stops the test on a wrong count, because the loop below reads parsed[index + 1] for each
  // argument. The extra one is the program path at index 0.
  ASSERT_EQ(count, static_cast<int>(arguments.size()) + 1) << platform::windows::to_utf8_lossy(line);
  EXPECT_EQ(std::wstring(parsed[0]), L"C:\\Program Files\\x\\child.exe");
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    EXPECT_EQ(std::wstring(parsed[index + 1]), arguments[index]) << "argument " << index;
  }
  ::LocalFree(parsed);

  // The second half sends the same arguments through the runner itself, so the quoting is also
  // checked where it is used. They follow the "args" step and go over as UTF-8.
  std::vector<std::string> steps = {"args"};
  for (const auto& argument : arguments) steps.push_back(platform::windows::to_utf8_lossy(argument));
  auto run = run_helper(steps);
  ASSERT_TRUE(run) << core_error_message(run.error());
  std::vector<std::string> expected;
  for (const auto& argument : arguments) {
    // Splits the expected text the way lines_of splits the output. The argument "new\nline"
    // becomes the two entries "new" and "line", so the 13 arguments give 14 expected lines.
    std::istringstream split(platform::windows::to_utf8_lossy(argument));  // the helper prints one line per item
    std::string piece;
    bool any = false;
    while (std::getline(split, piece)) {
      expected.push_back(piece);
      any = true;
    }
    // getline finds nothing in an empty argument, yet the helper prints an empty line for it.
    // Without this entry, each later line would be compared with the wrong argument.
    if (!any) expected.push_back("");
  }
  EXPECT_EQ(lines_of(run->standard_output), expected);
}

// The limit is on the sum of both streams, not on each: 1048576 + 1048576 bytes just fit in
// 2097152, while 2097152 + 1 do not, although standard error holds a single byte.
TEST(WindowsCoreRunner, OutputBudgetIsSharedByBothStreams) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    bool fits;
  };
  const Case cases[] = {
      {"exactly the budget on standard output", {"out", "2097152"}, true},
      {"the budget split over both streams", {"out", "1048576", "err", "1048576"}, true},
      {"one byte more", {"out", "2097152", "err", "1"}, false},
      {"a flood on standard error", {"out", "10", "err", "3145728"}, false},
  };
  for (const Case& c : cases) {
    auto run = run_helper(c.steps);
    if (c.fits) {
      ASSERT_TRUE(run) << c.name << ": " << core_error_message(run.error());
      // Comparing the sum with the constant shows that nothing was cut off or added, and ties the
      // literal sizes in the table to core_output_budget_bytes. If that constant changes, the
      // table has to change with it.
      EXPECT_EQ(run->standard_output.size() + run->standard_error.size(), core_output_budget_bytes) << c.name;
    } else {
      // Going over the budget is an error of its own kind, not a success with shortened output.
      ASSERT_FALSE(run) << c.name;
      EXPECT_EQ(run.error().kind, CoreErrorKind::output_too_large) << c.name;
    }
  }
}

// A non-zero exit code is not a CoreError: the result holds a value, and callers must look at
// exit_code themselves. What the child printed before it failed is kept.
TEST(WindowsCoreRunner, ExitCodesComeBackWithTheOutput) {
  auto run = run_helper({"print", "partial", "exit", "2"});
  ASSERT_TRUE(run) << core_error_message(run.error());
  EXPECT_EQ(run->exit_code, 2);
  EXPECT_EQ(run->standard_output, "partial\n");
}

TEST(WindowsCoreRunner, TheDeadlineEndsTheChildAndWhatItStartedThroughItsJob) {
  TempDir folder;
  const auto child_pid = folder / "child.pid";
  const auto grandchild_pid = folder / "grandchild.pid";
  const auto start = std::chrono::steady_clock::now();
  // The order of the steps matters: both process ids are on disk before the child goes to sleep,
  // so they can be read after the deadline has ended it. Both processes would otherwise live for
  // 60 s.
  auto run = run_helper({"pidfile", child_pid.string(), "grandchild", "60000", grandchild_pid.string(), "sleep", "60000"},
                        3s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, CoreErrorKind::timeout);
  // The lower bound rules out a run that failed early for another reason. The upper one, far below
  // 60 s, rules out a runner that waited for the processes to finish by themselves.
  EXPECT_GE(elapsed, 3s);
  EXPECT_LT(elapsed, 20s);
  const auto child = testing::read_pid_file(child_pid);
  const auto grandchild = testing::read_pid_file(grandchild_pid);
  ASSERT_TRUE(child && grandchild);
  EXPECT_TRUE(testing::process_ends_soon(*child));
  EXPECT_TRUE(testing::process_ends_soon(*grandchild));
  // Ends whatever is left if an expectation above failed, so that no process sleeps on after the
  // test.
  testing::end_process(child);
  testing::end_process(grandchild);
}

TEST(WindowsCoreRunner, AGrandchildHoldingTheOutputRunsIntoTheDeadlineAndIsEnded) {
  TempDir folder;
  const auto grandchild_pid = folder / "grandchild.pid";
  // The child prints and exits at once, but the grandchild still has the output open, so the
  // runner never sees its end. The run therefore counts as a timeout, even though the command
  // itself had finished.
  auto run = run_helper({"grandchild", "60000", grandchild_pid.string(), "print", "done"}, 3s);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, CoreErrorKind::timeout);
  const auto grandchild = testing::read_pid_file(grandchild_pid);
  ASSERT_TRUE(grandchild);
  EXPECT_TRUE(testing::process_ends_soon(*grandchild));
  testing::end_process(grandchild);
}

TEST(WindowsCoreRunner, ACommandThatSucceedsLeavesWhatItLetGoOfRunning) {
  // What a command starts without its output (the Core's daemon) outlives the command and its
  // job: the job's handle is closed when the command ends, and the daemon must not go with it.
  TempDir folder;
  const auto daemon_pid = folder / "daemon.pid";
  const auto start = std::chrono::steady_clock::now();
  auto run = run_helper({"daemon", "60000", daemon_pid.string(), "print", "started"}, 30s);
  ASSERT_TRUE(run) << core_error_message(run.error());
  // The daemon lives for 60 s and the deadline is 30 s, so returning within 20 s means the runner
  // waited for neither.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the command waited for its daemon";
  EXPECT_EQ(run->standard_output, "started\n");
  const auto daemon = testing::read_pid_file(daemon_pid);
  ASSERT_TRUE(daemon);
  // Opening the process by its id fails if it is already gone. SYNCHRONIZE is the only right that
  // the wait below needs.
  testing::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, *daemon));
  ASSERT_TRUE(process) << "the daemon ended with the command";
  // The wait is meant to time out: a process handle is signalled when its process ends, so
  // WAIT_TIMEOUT means the daemon was still running 2 s after the command had returned.
  EXPECT_EQ(::WaitForSingleObject(process.get(), 2000), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the daemon ended after the command";
  testing::end_process(daemon);
}

TEST(WindowsCoreRunner, ChildHasNoConsoleWindowReadsNothingAndInheritsNoOtherHandle) {
  // An inheritable handle of this process that no child may receive.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  testing::UniqueHandle event(::CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  // An inherited handle has the same value in the child as in the parent, so the number is enough
  // for the child to look for it.
  const auto value = std::to_string(reinterpret_cast<std::uintptr_t>(event.get()));
  auto run = run_helper({"console", "handle", value, "stdin"});
  ASSERT_TRUE(run) << core_error_message(run.error());
  // Standard input is the null device, so a child that reads it gets the end at once instead of
  // waiting for input.
  EXPECT_EQ(lines_of(run->standard_output),
            (std::vector<std::string>{"console-window=none", "not inherited", "stdin=null", "stdin-bytes=0"}));
}

TEST(WindowsCoreRunner, ConcurrentRunsDoNotHoldEachOthersPipes) {
  auto long_run = std::async(std::launch::async, [] { return run_helper({"sleep", "8000"}); });
  // Gives the long run time to start its child first. About 7.8 s of its sleep are then left, so
  // the 6 s limit below fails if the short run has to wait for it.
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  auto short_run = run_helper({"print", "quick"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  ASSERT_TRUE(short_run) << core_error_message(short_run.error());
  EXPECT_EQ(short_run->standard_output, "quick\n");
  // The long run must succeed as well, undisturbed by the short one that ended in the middle of
  // it.
  EXPECT_TRUE(long_run.get());
}

TEST(WindowsCoreRunner, ChildEnvironmentCarriesTheMarkerAndExtrasButNotTheSecret) {
  // Both variables are set in this process, from which the child's environment is made. One must
  // be dropped on the way and the other passed on.
  ScopedVariable secret("ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET", "signing-key");
  ScopedVariable inherited("TAVREN_TEST_INHERITED", "kept");
  struct Case {
    const char* name;
    std::vector<platform::EnvironmentVariable> extra;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"no extras", {}, {"ORVEL_TAVREN_DESKTOP=1", "TAVREN_TEST_INHERITED=kept"}},
      {"an extra replaces the marker", {{"ORVEL_TAVREN_DESKTOP", "2"}}, {"ORVEL_TAVREN_DESKTOP=2", "TAVREN_TEST_INHERITED=kept"}},
      // Windows names are the same whatever their case.
      {"an extra of another case replaces the inherited one", {{"tavren_test_inherited", "new"}},
       {"ORVEL_TAVREN_DESKTOP=1", "tavren_test_inherited=new"}},
      {"the secret cannot be put back", {{"orvel_tavren_desktop_attestation_secret", "x"}},
       {"ORVEL_TAVREN_DESKTOP=1", "TAVREN_TEST_INHERITED=kept"}},
  };
  for (const Case& c : cases) {
    auto run = run_helper({"env"}, 30s, c.extra);
    ASSERT_TRUE(run) << c.name << ": " << core_error_message(run.error());
    std::vector<std::string> seen;
    for (const auto& line : lines_of(run->standard_output)) {
      std::string upper = line.substr(0, line.find('='));
      // Upper case is used only to recognise the name. The line itself is stored as the child
      // printed it, so the expected lists also pin which spelling won.
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_NE(upper, "ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET") << c.name;
      if (upper == "ORVEL_TAVREN_DESKTOP" || upper == "TAVREN_TEST_INHERITED") seen.push_back(line);
    }
    // The order of the environment does not matter here, but duplicates do: if
    // "TAVREN_TEST_INHERITED=kept" survived beside "tavren_test_inherited=new", there would be
    // three entries instead of two. Capitals sort before small letters, which gives the order in
    // the table.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

TEST(WindowsCoreRunner, AProgramThatCannotBeStartedIsACommandFailure) {
  TempDir folder;
  testing::write_file(folder / "not-a-program.exe", "MZ but nothing else");
  // Two different failures to start, a file that does not exist and one that is no valid program
  // image, must give the same kind and the same fixed message, with neither the path nor a system
  // error in it.
  for (const auto& program : {folder / "missing.exe", folder / "not-a-program.exe"}) {
    auto run = run_core_command(program, {"--version"}, 10s);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, CoreErrorKind::command_failed);
    EXPECT_EQ(core_error_message(run.error()),
              "Orvel Tavren Core command failed: Core could not complete the local action. Open diagnostics and use "
              "support code core_command_failed.");
  }
}

}  // namespace
}  // namespace tavren
