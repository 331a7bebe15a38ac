// The real program ends the Core commands it runs when it ends: with a Core that never answers,
// Ctrl-C (SIGINT), SIGTERM, a closed terminal (SIGHUP) and closing the window (when the preferences
// say that it quits) end the program and leave no Core process behind, not even one that the Core
// left holding its output.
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
};

std::ostream& operator<<(std::ostream& out, const HungCore& test) { return out << test.name; }

const HungCore hung_cores[] = {
    {"CtrlC", FakeCoreReply().delay(10min), Ending::signal, SIGINT},
    {"Sigterm", FakeCoreReply().delay(10min), Ending::signal, SIGTERM},
    {"ClosedTerminal", FakeCoreReply().delay(10min), Ending::signal, SIGHUP},
    // The Core answered and exited, but left a process of its group holding its output open.
    {"SigtermWhileAGrandchildHoldsTheOutput", FakeCoreReply().hold_pipes(10min), Ending::signal, SIGTERM},
    {"ClosingTheWindow", FakeCoreReply().delay(10min), Ending::window_close, 0},
};

class CoreShutdownTest : public ::testing::TestWithParam<HungCore> {};

TEST_P(CoreShutdownTest, TheDesktopEndsAndTakesItsHungCoreWithIt) {
  const HungCore& test = GetParam();
  AppHome home;
  home.fake().reply(FakeCoreCommand::bootstrap, test.bootstrap);
  if (test.ending == Ending::window_close) home.write_preferences(preferences_closing_window);
  RunningApp app(home);
  ASSERT_TRUE(app.running());

  // The warmup's bootstrap has started and hangs.
  std::vector<pid_t> core_processes;
  ASSERT_TRUE(eventually([&] {
    const auto calls = home.fake().invocations(FakeCoreCommand::bootstrap);
    if (calls.empty() || (test.bootstrap.to_json().contains("hold_pipes_ms") && !calls[0].grandchild_pid)) return false;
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
  EXPECT_FALSE(home.event("core_warmup", "succeeded")) << "the Core never answered";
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
