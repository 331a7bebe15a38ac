// The page's self-update commands through the dispatcher, over the real controller and coordinator
// and a scripted updater.

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <thread>

#include "commands/ipc_dispatcher.h"
#include "commands/self_update_commands.h"
#include "support/fake_application.h"
#include "unit/commands/command_test_support.h"
#include "updates/desktop_update/coordinator.h"
#include "updates/desktop_update/status.h"
#include "updates/desktop_update/updater.h"

namespace tavren {
namespace {

using nlohmann::json;
using testing::AnswerLog;
using testing::FakeApplication;
using testing::ManualRuntime;

// An updater for which the check succeeds and finds nothing. An expected that holds an empty
// optional means no release, which is a different answer from an unexpected value, a check that
// failed. Its install always refuses.
class NoUpdate final : public DesktopUpdater {
 public:
  std::expected<std::optional<DesktopRelease>, std::string> check() override { return std::optional<DesktopRelease>{}; }
  std::expected<void, std::string> download_and_install(const DesktopRelease&, const DesktopDownloadProgress&) override {
    return std::unexpected(std::string("not here"));
  }
};

// The application and the tests hold the same controller and coordinator, so a test can set up a
// state directly and then see how a command called by name reacts to it.
class SelfUpdateCommandsTest : public ::testing::Test {
 protected:
  // Registers what the commands look up in the application. The updater source builds an updater
  // on request through a callback that holds this fixture, so it must not be used after the
  // fixture is gone.
  SelfUpdateCommandsTest() {
    app.controllers().manage(controller);
    app.controllers().manage(coordinator);
    app.controllers().manage(std::make_shared<DesktopUpdaterSource>(DesktopUpdaterSource{
        [this](const DesktopUpdaterSettings&) -> std::expected<std::shared_ptr<DesktopUpdater>, std::string> {
          // The flag is read at each build and not when the source is registered, so a test can
          // turn the failure on between two checks.
          if (throw_on_build) throw std::runtime_error("the updater went away");
          return std::make_shared<NoUpdate>();
        }}));
  }

  // Sends one command by name, drains the runtime and returns its single answer. A name the
  // dispatcher does not know fails the first expectation, and a missing answer yields an empty
  // CallAnswer instead of a front() on an empty list.
  CallAnswer call(std::string_view name, json args = json::object()) {
    AnswerLog log;
    EXPECT_TRUE(handle_ipc_invoke(name, std::move(args), app, log.responder(), runtime.runtime)) << name;
    runtime.drain();
    EXPECT_EQ(log.answers().size(), 1u) << name;
    return log.answers().empty() ? CallAnswer{} : log.answers().front();
  }
  // Changes the phase and the latest version and keeps the other fields. Reading and storing are
  // two separate steps, so this is called only while no other thread touches the controller.
  void set_phase(DesktopUpdatePhase phase) {
    auto status = controller->read_status();
    status.phase = phase;
    status.latest_version = "3.0.97";
    controller->store_status(status);
  }

  FakeApplication app;
  std::shared_ptr<DesktopUpdateController> controller =
      std::make_shared<DesktopUpdateController>(make_default_desktop_update_status("3.0.96"));
  std::shared_ptr<UpdateCoordinator> coordinator = std::make_shared<UpdateCoordinator>();
  ManualRuntime runtime;
  bool throw_on_build = false;
};

// Takes the refusals one at a time: nothing ready, then another update in flight, then a Desktop
// update already busy. Each is rejected with its own sentence, which the page receives as a JSON
// string.
TEST_F(SelfUpdateCommandsTest, ApplyPassesTheGatesRefusalsThrough) {
  EXPECT_EQ(call("desktop_apply_self_update"), (CallAnswer{false, R"("No Desktop update is ready to install.")"}));
  set_phase(DesktopUpdatePhase::ready);
  {
    // Held only until the end of this block. If it lived on, the busy case below would still meet
    // the refusal for the other update.
    auto in_flight = coordinator->admit_core_update(true);
    EXPECT_EQ(call("desktop_apply_self_update"),
              (CallAnswer{false, R"("Finishing another update first. Try again in a moment.")"}));
  }
  // The test itself takes the busy claim, so the command finds it taken; it must be given back by
  // hand.
  ASSERT_TRUE(controller->try_claim_busy());
  EXPECT_EQ(call("desktop_apply_self_update"), (CallAnswer{false, R"("A Desktop update is already in progress.")"}));
  controller->release_busy();
  // After all three refusals no install may be left marked as active, or later updates would be
  // held up by one that never began.
  EXPECT_FALSE(coordinator->flags().desktop_install_active);
}

// One dismissal is seen from three sides: the answer, the event sent to the page and a later read
// must all carry the same status.
TEST_F(SelfUpdateCommandsTest, DismissWhileIdlePublishesDismissedAndGetReadsTheSame) {
  const auto dismissed = call("desktop_dismiss_self_update");
  ASSERT_TRUE(dismissed.resolved);
  EXPECT_EQ(json::parse(dismissed.json).at("dismissed"), true);
  EXPECT_EQ(json::parse(dismissed.json).at("phase"), "idle");
  const auto events = app.events();
  // The events are copied before the later read, so the one event counted here belongs to the
  // dismissal.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.front().name, desktop_self_update_event);
  EXPECT_EQ(events.front().payload, json::parse(dismissed.json));
  EXPECT_EQ(call("desktop_get_self_update"), dismissed);
}

// A second click ("Later", or "Restart to update" again) that lands while the install publishes
// its "installing" must not put the "ready" it read back over it. The install's claim is held, as
// the first click left it; the two sides start together many times to meet in every order.
TEST_F(SelfUpdateCommandsTest, ASecondClickNeverPutsReadyBackOverInstalling) {
  // The claim stays held through all the rounds, so the second apply below finds an install
  // already under way.
  ASSERT_TRUE(coordinator->try_claim_desktop_install());
  for (int round = 0; round < 2000; ++round) {
    set_phase(DesktopUpdatePhase::ready);
    // Both threads count this down and wait, so neither can begin its write before the other is
    // ready.
    std::latch start(2);
    std::thread installer([&] {
      // Read before the latch, so the installer's only step after the start is its publication.
      // That makes it likely to fall between a click's read and its write.
      auto installing = controller->read_status();
      installing.phase = DesktopUpdatePhase::installing;
      start.arrive_and_wait();
      publish_desktop_update_status(*controller, app, installing);
    });
    // If a click reads "ready", the installer then publishes "installing", and the click writes
    // its copy back, the install's phase is lost. With the clicks wholly before or wholly after
    // the publication the result is "installing" too, so one assertion fits every order.
    start.arrive_and_wait();
    desktop_dismiss_self_update(app, *controller);
    (void)desktop_apply_self_update(app);
    // The join comes before the assertion: a failing assertion leaves the function, and destroying
    // a thread that was not joined ends the program.
    installer.join();
    ASSERT_EQ(controller->read_status().phase, DesktopUpdatePhase::installing) << "round " << round;
  }
  coordinator->release_desktop_install();
}

// Three ways a check can end: a status, a rejection when building the updater throws, and a
// rejection when the application has no update services at all.
TEST_F(SelfUpdateCommandsTest, CheckAnswersTheStatusOrRejects) {
  const auto checked = call("desktop_check_self_update");
  ASSERT_TRUE(checked.resolved) << checked.json;
  EXPECT_EQ(json::parse(checked.json).at("phase"), "idle");
  EXPECT_FALSE(json::parse(checked.json).at("checkedAt").is_null());

  throw_on_build = true;
  EXPECT_EQ(call("desktop_check_self_update"), (CallAnswer{false, R"("The update check did not finish.")"}));
  EXPECT_FALSE(controller->is_busy());  // released on that road too
  EXPECT_EQ(controller->read_status().phase, DesktopUpdatePhase::failed);  // not left "checking"

  // Nothing is registered in this application, so it must be rejected and not crash. The helper
  // above is not used because it calls through the fixture's application.
  FakeApplication bare;
  AnswerLog log;
  ASSERT_TRUE(handle_ipc_invoke("desktop_check_self_update", json::object(), bare, log.responder(), runtime.runtime));
  runtime.drain();
  ASSERT_EQ(log.answers().size(), 1u);
  EXPECT_EQ(log.answers().front(), (CallAnswer{false, R"("Desktop update checks are not available right now.")"}));
}

}  // namespace
}  // namespace tavren
