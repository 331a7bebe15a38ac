/*
 * Checks the shared warmup outcome, which goes from not started to running and on to ready or
 * failed, and the generation number that rises by one with each accepted change. Waiters block
 * while the outcome is running, and a published result wakes them. Calls that replace, restart or
 * complete an outcome carry the generation the caller last saw; they give nullopt when it is stale
 * or the outcome is in the wrong state. Tests with waiters start them with std::async and give
 * them time to block before the result is published.
 */
#include "app/startup_warmup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "support/fake_application.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;

// Just the version varies, so a test can tell by core_version which publication it is reading.
CoreBootstrap bootstrap_of(std::string version) {
  CoreBootstrap bootstrap;
  bootstrap.schema = std::string(core_bootstrap_schema);
  bootstrap.core_version = std::move(version);
  bootstrap.status = RuntimeStatus::ready;
  bootstrap.message = "Protection is active.";
  return bootstrap;
}

WarmupFailed failed_without_core() {
  return {"Orvel Tavren could not find its local runtime.", "core_not_found", warmup_timeout_ms, 1234, std::nullopt};
}

// Waits until `condition` holds; the threads under test get there on their own, so this only
// fails when they never do (within 20 s, for a loaded machine).
template <class Condition>
bool eventually(Condition condition) {
  // At 1 ms or more a try, the sleeps add up to at least 20 s before the wait gives up.
  for (int attempt = 0; attempt < 20'000; ++attempt) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One more look, because the condition may have come true during the last sleep.
  return condition();
}

TEST(CoreWarmupTest, StartsNotStartedAndEveryWaitReturnsAtOnce) {
  CoreWarmup warmup;
  EXPECT_EQ(warmup.generation(), 0u);
  EXPECT_EQ(warmup.wait_for_warmup_outcome(), WarmupOutcome(WarmupNotStarted{}));
  const auto observed = warmup.wait_for_warmup_outcome_until(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(observed.outcome, WarmupOutcome(WarmupNotStarted{}));
  EXPECT_EQ(observed.generation, 0u);
  EXPECT_EQ(warmup.peek_warmup_bootstrap(), std::nullopt);
  EXPECT_FALSE(warmup.read_warmup_ready_bootstrap().has_value());
  // Not started counts as finished here: the call gives the current generation, 0, and not the
  // nullopt it gives while the warmup runs.
  EXPECT_EQ(warmup.is_warmup_finished(), std::optional<std::uint64_t>(0));
}

TEST(CoreWarmupTest, MarkRunningOnlyFromNotStarted) {
  CoreWarmup warmup;
  EXPECT_TRUE(warmup.mark_warmup_running());
  EXPECT_EQ(warmup.generation(), 1u);
  EXPECT_EQ(warmup.is_warmup_finished(), std::nullopt);

  // A refused start leaves the generation alone, so nobody who compares numbers sees a change that
  // didn't happen.
  EXPECT_FALSE(warmup.mark_warmup_running());
  EXPECT_EQ(warmup.generation(), 1u);

  warmup.publish_warmup_outcome(failed_without_core());
  // A failure doesn't open the way back to running through this call; that takes
  // restart_warmup_if_unchanged.
  EXPECT_FALSE(warmup.mark_warmup_running());
  EXPECT_EQ(warmup.generation(), 2u);
  EXPECT_TRUE(std::holds_alternative<WarmupFailed>(warmup.wait_for_warmup_outcome()));
}

TEST(CoreWarmupTest, ZeroLimitWhileRunningReturnsRunningAtOnce) {
  CoreWarmup warmup;
  ASSERT_TRUE(warmup.mark_warmup_running());
  // A limit of 0 turns the wait into a plain read of the current state. Later tests use it to look
  // at the outcome without blocking.
  const auto observed = warmup.wait_for_warmup_outcome_until(0);
  EXPECT_TRUE(is_running(observed.outcome));
  EXPECT_EQ(observed.generation, 1u);
  EXPECT_EQ(warmup.peek_warmup_bootstrap(), std::nullopt);
}

TEST(CoreWarmupTest, BoundedWaitGivesRunningWhenTheLimitPasses) {
  CoreWarmup warmup;
  ASSERT_TRUE(warmup.mark_warmup_running());
  // Read before the call, so the measured time can't come out shorter than the wait itself. There
  // is no upper bound to check, as a loaded machine may wake the thread late.
  const auto start = std::chrono::steady_clock::now();
  const auto observed = warmup.wait_for_warmup_outcome_until(1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(is_running(observed.outcome));
  // Giving up is not a change of state, so the generation stays at 1.
  EXPECT_EQ(observed.generation, 1u);
}

TEST(CoreWarmupTest, PublicationWakesEveryWaiterWithTheWholeFailure) {
  CoreWarmup warmup;
  ASSERT_TRUE(warmup.mark_warmup_running());

  std::atomic<int> started{0};
  std::vector<std::future<WarmupOutcome>> unbounded;
  std::vector<std::future<WarmupObservation>> bounded;
  for (int index = 0; index < 4; ++index) {
    // launch::async forces a separate thread. A deferred task would not begin until someone waited
    // for it, and started would never reach 8.
    unbounded.push_back(std::async(std::launch::async, [&] {
      ++started;
      return warmup.wait_for_warmup_outcome();
    }));
    bounded.push_back(std::async(std::launch::async, [&] {
      ++started;
      // The largest limit has to work like no limit. Added as it stands to a clock time, so many
      // seconds would overflow, and the waiter could come back early with a running outcome.
      return warmup.wait_for_warmup_outcome_until(std::numeric_limits<std::uint64_t>::max());
    }));
  }
  ASSERT_TRUE(eventually([&] { return started == 8; }));
  std::this_thread::sleep_for(20ms);  // let them reach the wait; the result is the same if not
  // A wait of zero only asks for the state: timeout means that the waiter has not returned yet.
  for (auto& waiter : unbounded) EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);

  warmup.publish_warmup_outcome(failed_without_core());

  const WarmupOutcome expected = failed_without_core();
  for (auto& waiter : unbounded) {
    // Ten seconds is a ceiling for a slow machine, not an expected time.
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    const auto outcome = waiter.get();
    EXPECT_EQ(outcome, expected);
    const auto& failed = std::get<WarmupFailed>(outcome);
    // The comparison above has warmup_timeout_ms on both sides, so it would hold for any value;
    // the literal pins it at 75,000 ms.
    EXPECT_EQ(failed.timeout_ms, 75000u);
    EXPECT_EQ(failed.elapsed_ms, 1234u);
    EXPECT_EQ(failed.source, std::nullopt);
  }
  for (auto& waiter : bounded) {
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    const auto observed = waiter.get();
    EXPECT_EQ(observed.outcome, expected);
    // Running was generation 1 and the failure is 2: the waiter gets the outcome together with the
    // number it was published under.
    EXPECT_EQ(observed.generation, 2u);
  }
}

TEST(CoreWarmupTest, BoundedWaiterWokenByReadyGetsACopy) {
  CoreWarmup warmup;
  ASSERT_TRUE(warmup.mark_warmup_running());
  auto waiter = std::async(std::launch::async, [&] { return warmup.wait_for_warmup_outcome_until(60); });
  // Gives the waiter time to block. If it comes late it finds the ready outcome and returns the
  // same values.
  std::this_thread::sleep_for(20ms);
  warmup.publish_warmup_ready(bootstrap_of("3.1.0"), CoreRuntimeSource::managed, 850);

  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  auto observed = waiter.get();
  // A reference into the observation, so the write further down changes the copy held here and
  // must not reach the shared outcome.
  auto& ready = std::get<WarmupReady>(observed.outcome);
  EXPECT_EQ(ready.bootstrap.core_version, "3.1.0");
  EXPECT_EQ(ready.source, CoreRuntimeSource::managed);
  EXPECT_EQ(ready.elapsed_ms, 850u);
  EXPECT_EQ(observed.generation, 2u);

  // The copy is the reader's own.
  ready.bootstrap.core_version = "changed";
  EXPECT_EQ(warmup.peek_warmup_bootstrap()->core_version, "3.1.0");
  const auto read = warmup.read_warmup_ready_bootstrap();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bootstrap.core_version, "3.1.0");
  EXPECT_EQ(read->generation, 2u);
}

TEST(CoreWarmupTest, PublishReplacesWhateverWasThere) {
  CoreWarmup warmup;
  // Publishing needs neither a running state nor a generation: it goes straight from not started
  // to ready.
  warmup.publish_warmup_ready(bootstrap_of("3.0.0"), CoreRuntimeSource::bundled, 5);
  EXPECT_EQ(warmup.generation(), 1u);
  warmup.publish_warmup_outcome(failed_without_core());
  EXPECT_EQ(warmup.generation(), 2u);
  // The failure takes the earlier bootstrap with it; readers don't fall back to 3.0.0.
  EXPECT_EQ(warmup.peek_warmup_bootstrap(), std::nullopt);
  warmup.publish_warmup_ready(bootstrap_of("3.0.1"), CoreRuntimeSource::override, 6);
  EXPECT_EQ(warmup.generation(), 3u);
  EXPECT_EQ(warmup.peek_warmup_bootstrap()->core_version, "3.0.1");
}

TEST(CoreWarmupTest, ReplaceNeedsTheSameGenerationAndAFinishedOutcome) {
  CoreWarmup warmup;
  // NotStarted with the current generation: replaced.
  EXPECT_EQ(warmup.replace_warmup_bootstrap(0, bootstrap_of("3.0.0"), CoreRuntimeSource::bundled, 1),
            std::optional<std::uint64_t>(1));
  // A stale generation: nothing changes.
  EXPECT_EQ(warmup.replace_warmup_bootstrap(0, bootstrap_of("3.9.9"), CoreRuntimeSource::bundled, 1), std::nullopt);
  EXPECT_EQ(warmup.generation(), 1u);
  EXPECT_EQ(warmup.peek_warmup_bootstrap()->core_version, "3.0.0");
  // Ready and Failed with the current generation: replaced.
  EXPECT_EQ(warmup.replace_warmup_bootstrap(1, bootstrap_of("3.0.1"), CoreRuntimeSource::managed, 2),
            std::optional<std::uint64_t>(2));
  // This moves the generation from 2 to 3, so the next replacement has to name 3 and gets 4 back.
  warmup.publish_warmup_outcome(failed_without_core());
  EXPECT_EQ(warmup.replace_warmup_bootstrap(3, bootstrap_of("3.0.2"), CoreRuntimeSource::managed, 3),
            std::optional<std::uint64_t>(4));
  EXPECT_EQ(warmup.peek_warmup_bootstrap()->core_version, "3.0.2");
}

TEST(CoreWarmupTest, ReplaceWhileRunningIsRefusedEvenWithTheCurrentGeneration) {
  CoreWarmup warmup;
  ASSERT_TRUE(warmup.mark_warmup_running());
  // 1 is the current generation, so the running state alone causes the refusal. A replacement here
  // would take the result away from the run under way.
  EXPECT_EQ(warmup.replace_warmup_bootstrap(1, bootstrap_of("3.0.0"), CoreRuntimeSource::bundled, 1), std::nullopt);
  EXPECT_EQ(warmup.generation(), 1u);
  EXPECT_TRUE(is_running(warmup.wait_for_warmup_outcome_until(0).outcome));
}

// A recovery holds the outcome at Running while it works, so waiters wait for its result, and
// loses its result when somebody else published in the meantime.
TEST(CoreWarmupTest, RecoveryRestartAndCompletion) {
  CoreWarmup warmup;
  warmup.publish_warmup_outcome(failed_without_core());
  // The number read here is what the recovery has to present: the restart goes through only if
  // nobody has published since.
  const auto seen = warmup.is_warmup_finished();
  ASSERT_EQ(seen, std::optional<std::uint64_t>(1));

  const auto restarted = warmup.restart_warmup_if_unchanged(*seen);
  ASSERT_EQ(restarted, std::optional<std::uint64_t>(2));
  // Generation 2 is current, so it is the running state that refuses: two recoveries can't hold
  // the outcome at once.
  EXPECT_EQ(warmup.restart_warmup_if_unchanged(*restarted), std::nullopt) << "already running";

  // Started after the restart, so it meets the running state and not the old failure, which would
  // have let it return at once.
  auto waiter = std::async(std::launch::async, [&] { return warmup.wait_for_warmup_outcome(); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);

  // 1 was current before the restart made it 2. The late result is dropped, even though it is a
  // success.
  EXPECT_EQ(warmup.complete_warmup_if_unchanged(1, WarmupReady{bootstrap_of("3.0.0"), 0, CoreRuntimeSource::bundled}),
            std::nullopt)
      << "stale generation";
  EXPECT_TRUE(is_running(warmup.wait_for_warmup_outcome_until(0).outcome));

  const WarmupFailed repair_failed{"The runtime could not be repaired.", "repair_failed", warmup_timeout_ms, 0,
                                   std::nullopt};
  EXPECT_EQ(warmup.complete_warmup_if_unchanged(*restarted, repair_failed), std::optional<std::uint64_t>(3));
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  // The waiter gets the failure of the repair, not the one from before the restart.
  EXPECT_EQ(waiter.get(), WarmupOutcome(repair_failed));

  // 3 is current, but the outcome is final by now, so a second completion can't overwrite the
  // first.
  EXPECT_EQ(warmup.complete_warmup_if_unchanged(3, failed_without_core()), std::nullopt) << "not running";
  EXPECT_EQ(warmup.generation(), 3u);
}

TEST(CoreWarmupTest, RestartWithAStaleGenerationChangesNothing) {
  CoreWarmup warmup;
  warmup.publish_warmup_ready(bootstrap_of("3.0.0"), CoreRuntimeSource::bundled, 1);
  // 0 was current before the publication. A restart that accepted it would throw away a newer
  // ready outcome.
  EXPECT_EQ(warmup.restart_warmup_if_unchanged(0), std::nullopt);
  EXPECT_EQ(warmup.generation(), 1u);
  // This wait has no limit: had the restart gone through, it would block here.
  EXPECT_TRUE(std::holds_alternative<WarmupReady>(warmup.wait_for_warmup_outcome()));
}

TEST(CoreWarmupTest, ReachedThroughTheApplication) {
  testing::FakeApplication app;
  EXPECT_EQ(get_core_warmup_state(app), nullptr);
  publish_warmup_ready_for_app(app, bootstrap_of("3.0.0"), CoreRuntimeSource::managed);  // dropped

  auto warmup = std::make_shared<CoreWarmup>();
  ASSERT_TRUE(app.controllers().manage(warmup));
  EXPECT_EQ(get_core_warmup_state(app), warmup);
  // Still 0: the publication made before the warmup was managed was not kept for later.
  EXPECT_EQ(warmup->generation(), 0u);

  publish_warmup_ready_for_app(app, bootstrap_of("3.0.5"), CoreRuntimeSource::managed);
  const auto outcome = warmup->wait_for_warmup_outcome();
  const auto& ready = std::get<WarmupReady>(outcome);
  EXPECT_EQ(ready.bootstrap.core_version, "3.0.5");
  // The call through the application takes no elapsed time, so 0 is stored.
  EXPECT_EQ(ready.elapsed_ms, 0u);
  EXPECT_EQ(ready.source, CoreRuntimeSource::managed);
  EXPECT_EQ(warmup->generation(), 1u);
}

TEST(CoreWarmupTest, MillisecondsSaturateAndNeverGoNegative) {
  using Duration = std::chrono::steady_clock::duration;
  EXPECT_EQ(saturating_milliseconds(Duration::zero()), 0u);
  // A negative span becomes 0; a plain cast to an unsigned type would wrap round to a huge number.
  EXPECT_EQ(saturating_milliseconds(-std::chrono::duration_cast<Duration>(5ms)), 0u);
  // 1999 µs is 1.999 ms, and the fraction is cut off, not rounded up.
  EXPECT_EQ(saturating_milliseconds(std::chrono::duration_cast<Duration>(1999us)), 1u);
}

}  // namespace
}  // namespace tavren
