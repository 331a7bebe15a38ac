// The bounded recovery and the publication of a renewed session: which warmup generations they act
// on, what they publish, and the races with other publishers and with the Core update lock.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/runtime_recovery.h"
#include "support/fake_application.h"
#include "support/fake_core.h"
#include "support/scoped_environment.h"
#include "support/signed_bundle.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoreCommand;
using testing::FakeCoreReply;

CoreBootstrap bootstrap_of(std::string version) {
  CoreBootstrap bootstrap;
  bootstrap.core_version = std::move(version);
  return bootstrap;
}

class RuntimeRecoveryTest : public ::testing::Test {
 protected:
  // The fake Core's directory lies beside the application's data directory. Members are built in
  // declaration order, so app_ must stay declared ahead of fake_, and fake_ ahead of environment_.
  RuntimeRecoveryTest() : fake_(app_.app_data_dir().parent_path() / "fake"), environment_(fake_, false) {
    fake_.dashboard(41234);
    app_.controllers().manage(controller_);
    // The cached path outlives a single fixture, so it is cleared here and again in the
    // destructor. Otherwise a promotion in one test would be seen by the next.
    set_cached_managed_core_path(std::nullopt);
    settings_.verify_bundled = bundle_.verifier();
    settings_.repair.bootstrap_budget = 20s;
    settings_.repair.status = [](std::string_view) {};
    // Promotion runs the real installation, but with the verifier and digest of the test's own
    // signed bundle, so a repair here really changes the managed Core path.
    settings_.repair.promote = [this](const CoreUpdatePaths& paths) {
      BundledPromotionInputs inputs;
      inputs.verify_bundled = bundle_.verifier();
      inputs.expected_digest = bundle_.digest();
      inputs.reviewed_version = ReviewedCoreVersion{"3.0.193", parse_core_version("3.0.193").value()};
      inputs.commit_build_text = "7c3e91a04b5d28f6e0a9c1d7b4f3e2a8d6c5b0f1";
      return install_bundled_as_managed(paths, inputs);
    };
    warmup_->publish_warmup_outcome(WarmupFailed{"broken", "core_invalid_json", warmup_timeout_ms, 0, std::nullopt});  // generation 1
  }
  ~RuntimeRecoveryTest() override { set_cached_managed_core_path(std::nullopt); }

  testing::FakeApplication app_;
  testing::SignedBundle bundle_;
  testing::FakeCore fake_;
  testing::ScopedFakeCoreEnvironment environment_;
  // Unsets the variable for the length of the test, so that a value in the developer's environment
  // cannot influence which Core is used.
  testing::ScopedVariable no_override_{"ORVEL_TAVREN_DESKTOP_CORE", std::nullopt};
  std::shared_ptr<CoreUpdateController> controller_ = std::make_shared<CoreUpdateController>();
  std::shared_ptr<CoreWarmup> warmup_ = std::make_shared<CoreWarmup>();
  RecoverySettings settings_;
};

TEST_F(RuntimeRecoveryTest, ARepairIsPublishedAsTheBundledCoresSessionAlsoWhenItPromoted) {
  // The 1 is the generation the caller saw fail. It must still be the current one for the recovery
  // to act.
  auto result = recover_runtime(app_, warmup_, 1, settings_);
  auto* session = std::get_if<ScopedCoreSession>(&result);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->selection, "bounded bundled Core recovery");
  EXPECT_TRUE(cached_managed_core_path().has_value()) << "the repair promoted";
  // Promotion installs a managed copy, yet the session is labelled by the Core that answered the
  // bootstrap, which was the bundled one.
  EXPECT_EQ(session->source, CoreRuntimeSource::bundled) << "the bundled Core answered the bootstrap";
  // A recovery moves the generation twice: from the failed 1 to a running 2, and to 3 when its
  // outcome is published.
  EXPECT_EQ(session->generation, 3u);
  const auto observation = warmup_->wait_for_warmup_outcome_until(0);
  EXPECT_EQ(observation.generation, 3u);
  const auto* ready = std::get_if<WarmupReady>(&observation.outcome);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->source, CoreRuntimeSource::bundled);
  EXPECT_EQ(ready->bootstrap, session->bootstrap);
}

TEST_F(RuntimeRecoveryTest, AFailedRepairIsPublishedAsAFailedOutcome) {
  fake_.reply(FakeCoreCommand::bootstrap, FakeCoreReply().exit_code(1));
  // Without an expected generation the recovery acts on whatever failed outcome is current, here
  // generation 1.
  auto result = recover_runtime(app_, warmup_, std::nullopt, settings_);
  auto* failure = std::get_if<RecoveryFailure>(&result);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code, "repair_bootstrap_failed");
  EXPECT_EQ(failure->generation, 3u);
  const auto observation = warmup_->wait_for_warmup_outcome_until(0);
  const auto* failed = std::get_if<WarmupFailed>(&observation.outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->code, "repair_bootstrap_failed");
  // The published limit is not taken from the 20 second bootstrap budget set in the fixture.
  EXPECT_EQ(failed->timeout_ms, 75'000u);
  EXPECT_EQ(failed->source, std::nullopt);
}

TEST_F(RuntimeRecoveryTest, AStaleGenerationOrARunningWarmupGetsNothingAndChangesNothing) {
  // Generation 0 is not the current 1, so the caller's view is stale and the recovery declines
  // before any Core is started.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(recover_runtime(app_, warmup_, 0, settings_)));
  ASSERT_TRUE(warmup_->restart_warmup_if_unchanged(1));  // running, generation 2
  // No generation is named here, so the refusal comes from the running warmup alone.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(recover_runtime(app_, warmup_, std::nullopt, settings_)));
  EXPECT_EQ(warmup_->generation(), 2u);
  EXPECT_TRUE(fake_.invocations().empty()) << "no Core ran";
}

TEST_F(RuntimeRecoveryTest, AnOutcomePublishedDuringTheRepairIsNotOverwritten) {
  // The delay holds the repair open long enough for the other publication to land in the middle of
  // it.
  fake_.reply(FakeCoreCommand::bootstrap, FakeCoreReply().delay(3s));
  auto recovery = std::async(std::launch::async, [&] { return recover_runtime(app_, warmup_, 1, settings_); });
  // Once the repair's bootstrap runs, another publisher wins.
  while (fake_.invocations(FakeCoreCommand::bootstrap).empty()) std::this_thread::sleep_for(20ms);
  warmup_->publish_warmup_ready(bootstrap_of("3.0.999"), CoreRuntimeSource::bundled, 1);
  // The repair itself may succeed, but its result is dropped because the generation has moved on
  // since it began.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(recovery.get()));
  const auto ready = warmup_->peek_warmup_bootstrap();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->core_version, "3.0.999");
}

TEST_F(RuntimeRecoveryTest, AnUpdateLockHeldPastTheBoundIsTheLockFailureAtTheSameGeneration) {
  settings_.update_lock_wait = 300ms;
  std::unique_lock held(controller_->update_lock());
  auto result = recover_runtime(app_, warmup_, 1, settings_);
  auto* failure = std::get_if<RecoveryFailure>(&result);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code, "repair_update_lock");
  // The lock is taken before the warmup is restarted, so a timeout leaves the generation at 1 and
  // publishes nothing.
  EXPECT_EQ(failure->generation, 1u);
  EXPECT_EQ(warmup_->generation(), 1u);
}

TEST_F(RuntimeRecoveryTest, ARenewedSessionIsPublishedOnlyOnTheGenerationItSaw) {
  const auto start = std::chrono::steady_clock::now();
  // The 0 is a placeholder; publishing replaces it with the new generation, 2.
  ScopedCoreSession session{bootstrap_of("3.0.193"), "renewed Core session", 0, CoreRuntimeSource::managed};
  // Publishing moves the generation by one step, from 1 to 2, as there is no running phase in
  // between.
  auto published = publish_recovery_snapshot(*warmup_, 1, start, session);
  ASSERT_TRUE(std::holds_alternative<ScopedCoreSession>(published));
  EXPECT_EQ(std::get<ScopedCoreSession>(published).generation, 2u);
  EXPECT_EQ(warmup_->peek_warmup_bootstrap()->core_version, "3.0.193");

  // The same call again names generation 1 while 2 is current, so it yields nothing.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(publish_recovery_snapshot(*warmup_, 1, start, session)));
  const RecoveryFailure failure{"core_session_changed", "changed", 2};
  // A failure is handed back unchanged and is not published, even though generation 2 is current.
  // The count below therefore stays at 2.
  EXPECT_EQ(std::get<RecoveryFailure>(publish_recovery_snapshot(*warmup_, 2, start, failure)), failure);
  EXPECT_EQ(warmup_->generation(), 2u);
}

}  // namespace
}  // namespace tavren
