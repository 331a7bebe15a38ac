// The real program ends the Core commands it runs when it ends: with a Core that never answers,
// Ctrl-C (SIGINT), SIGTERM, a closed terminal (SIGHUP) and closing the window (when the preferences
// say that it quits) end the program and leave no Core process behind, not even one that the Core
// left holding its output. A Core that answered in full before the signal may still be seen to
// have answered: ending its group at the signal lets its output go, and the warmup can read the end
// of it in the moments before the program ends.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app_process.h"
#include "support/fake_core.h"
#include "x11_window.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using testing::AppHome;
using testing::eventually;
using testing::FakeCoreCommand;
using testing::FakeCoreReply;
using testing::process_is_running;
using testing::preferences_closing_window;
using testing::RunningApp;

enum class Ending { signal, window_close };

struct HungCore {
  std::string name;
  FakeCoreReply bootstrap;  // a reply that keeps the warmup's bootstrap waiting
  Ending ending;
  int signal_number = 0;
  // The Core writes its whole answer and ends before the program is told to end; what keeps the
  // bootstrap waiting is a grandchild that holds its output.
  bool answers = false;
};

std::ostream& operator<<(std::ostream& out, const HungCore& test) { return out << test.name; }

const HungCore hung_cores[] = {
    {"CtrlC", FakeCoreReply().delay(10min), Ending::signal, SIGINT},
    {"Sigterm", FakeCoreReply().delay(10min), Ending::signal, SIGTERM},
    {"ClosedTerminal", FakeCoreReply().delay(10min), Ending::signal, SIGHUP},
    // The Core answered and exited, but left a process of its group holding its output open.
    {"SigtermWhileAGrandchildHoldsTheOutput", FakeCoreReply().hold_pipes(10min), Ending::signal, SIGTERM, true},
    {"ClosingTheWindow", FakeCoreReply().delay(10min), Ending::window_close, 0},
};

// The version the fake Core answers with, to tell its answer in the log.
constexpr const char* answered_core_version = "3.0.777";

class CoreShutdownTest : public ::testing::TestWithParam<HungCore> {};

TEST_P(CoreShutdownTest, TheDesktopEndsAndTakesItsHungCoreWithIt) {
  const HungCore& test = GetParam();
  AppHome home;
  home.fake().core_version(answered_core_version).reply(FakeCoreCommand::bootstrap, test.bootstrap);
  if (test.ending == Ending::window_close) home.write_preferences(preferences_closing_window);
  RunningApp app(home);
  ASSERT_TRUE(app.running());

  // The warmup's bootstrap has started and hangs.
  std::vector<pid_t> core_processes;
  ASSERT_TRUE(eventually([&] {
    const auto calls = home.fake().invocations(FakeCoreCommand::bootstrap);
    if (calls.empty() || (test.answers && !calls[0].grandchild_pid)) return false;
    core_processes = {calls[0].pid};
    if (calls[0].grandchild_pid) core_processes.push_back(*calls[0].grandchild_pid);
    return true;
  }, 60s)) << home.log_text();
  ASSERT_TRUE(eventually([&] {
    for (pid_t pid : core_processes) {
      if (process_is_running(pid)) return true;
    }
    return false;
  }, 10s)) << "a Core process runs";
  if (test.answers) {
    // The Core itself has ended (its answer is all written; the program has not collected it yet),
    // and only its grandchild keeps the bootstrap waiting.
    ASSERT_TRUE(eventually([&] { return !process_is_running(core_processes[0]) && process_is_running(core_processes[1]); },
                           10s))
        << "the Core answered and ended while its grandchild holds the output";
  }

  if (test.ending == Ending::signal) {
    ASSERT_TRUE(eventually([&] { return app.windows().size() == 1; }, 60s)) << "the program is up";
    ASSERT_EQ(::kill(static_cast<pid_t>(app.pid()), test.signal_number), 0);
  } else {
    ASSERT_TRUE(eventually([&] { return app.windows().size() == 1; }, 60s));
    ASSERT_TRUE(testing::request_window_close(app.windows().at(0)));
  }
  ASSERT_TRUE(app.wait_for_exit(20'000)) << "the program did not end";
  if (test.ending == Ending::window_close) {
    EXPECT_EQ(app.exit_status(), QProcess::NormalExit);
    EXPECT_EQ(app.exit_code(), 0);
  }
  for (pid_t pid : core_processes) {
    EXPECT_TRUE(eventually([&] { return !process_is_running(pid); }, 10s)) << "Core process " << pid << " lives on";
    // Should it live on, it goes now: it is a fake Core that this test started through the program.
    if (process_is_running(pid) && testing::is_fake_core_process(pid)) ::kill(pid, SIGKILL);
  }
  if (!test.answers) {
    EXPECT_FALSE(home.event("core_warmup", "succeeded")) << "the Core never answered";
  } else {
    // Whether the warmup read the end of the output before the program ended is up to the
    // scheduler; the answer is whole either way, so it is never taken for a failure.
    EXPECT_FALSE(home.event("core_warmup", "failed")) << "a whole answer taken for a failure\n" << home.log_text();
    if (const auto succeeded = home.event("core_warmup", "succeeded")) {
      EXPECT_EQ(succeeded->value("coreVersion", ""), answered_core_version) << "the answer is the Core's own";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(HungCores, CoreShutdownTest, ::testing::ValuesIn(hung_cores),
                         [](const ::testing::TestParamInfo<HungCore>& info) { return info.param.name; });

}  // namespace
}  // namespace tavren

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // As from a terminal: a program started in the background of a script (as this one is) finds
  // SIGINT ignored, and the desktop it starts would inherit that.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGHUP, SIG_DFL);
  QCoreApplication application(argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  return result;
}
