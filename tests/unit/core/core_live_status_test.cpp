/*
 * Drives CoreStatusReader against a fake Core whose logged runs are counted, which tells a fresh
 * read from a reused answer. A base bootstrap goes in, a good status reply is laid over it, and a
 * failed read gives back the last known state with its live parts marked as unknown. Good and
 * failed answers alike are reused for the same base while they are under one second old, and a
 * different base replaces what was known before. The timing tests step a manual clock, while the
 * test with two callers runs on the real one.
 */
#include "core/core_live_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "core/core_executable.h"
#include "core/core_process.h"
#include "support/fake_application.h"
#include "support/fake_core.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using testing::FakeCore;
using testing::FakeCoreCommand;
using testing::FakeCoreReply;
using testing::ScopedFakeCoreEnvironment;
using testing::ScopedVariable;
using testing::TempDir;

constexpr const char* degraded_message = "Core status could not be refreshed. Open Orvel Tavren to retry.";

CoreBootstrap contract_document(std::string_view name) {
  auto document = parse_core_bootstrap(testing::core_reply_text(name));
  // Throws because the fatal GoogleTest assertions cannot be used in a function that returns a
  // value. The exception makes the calling test fail and names the document.
  if (!document) throw std::runtime_error("unreadable reply document " + std::string(name));
  return std::move(*document);
}

// The warmup's bootstrap: the ready document with its dashboard session, whose dashboard flags
// differ from the status replies' so that a test can tell whose block a result carries.
CoreBootstrap warmup_bootstrap() {
  CoreBootstrap base = contract_document("bootstrap-ready.json");
  base.dashboard.canonical = false;
  return base;
}

// A clock that moves only when the test moves it.
struct ManualClock {
  CoreStatusReader::Clock::time_point now = CoreStatusReader::Clock::now();
  // The returned function points back at this clock, so the clock has to stay in place and outlive
  // the reader that uses it.
  CoreStatusReader::Now function() {
    return [this] { return now; };
  }
};

class CoreStatusReaderTest : public ::testing::Test {
 protected:
  // Forgets any managed path left by another test, since a remembered path could take part in
  // choosing which Core runs.
  CoreStatusReaderTest() { set_cached_managed_core_path(std::nullopt); }

  // Counts runs from the fake's own log, so an answer served from memory leaves the number as it
  // was.
  std::size_t status_runs() const { return fake_.invocations(FakeCoreCommand::status).size(); }

  // What a failed read makes of the last known state.
  static void expect_degraded(const CoreBootstrap& result, const CoreBootstrap& last_known, const std::string& name) {
    // The checks fall into two groups. Whatever describes the present moment gets a fixed unknown
    // or unavailable value, and the rest has to equal last_known field by field.
    EXPECT_EQ(result.status, RuntimeStatus::runtime_unavailable) << name;
    EXPECT_FALSE(result.daemon.running) << name;
    EXPECT_EQ(result.protection.state, ProtectionState::unknown) << name;
    EXPECT_EQ(result.protection.detail, "Local protection state could not be checked.") << name;
    EXPECT_EQ(result.message, degraded_message) << name;
    EXPECT_EQ(result.cloud.status, "unknown") << name;
    EXPECT_EQ(result.cloud.detail, "Cloud state could not be checked. Last known policy details may be out of date.")
        << name;
    // Workspace and policy version stay, in keeping with the detail text above, which speaks of
    // last known policy details.
    EXPECT_EQ(result.cloud.workspace_name, last_known.cloud.workspace_name) << name;
    EXPECT_EQ(result.cloud.policy_bundle_version, last_known.cloud.policy_bundle_version) << name;
    EXPECT_FALSE(result.dashboard.available) << name;
    EXPECT_EQ(result.dashboard.session_url, std::nullopt) << name;
    // The dashboard block is split: availability and session are withdrawn, while these two flags
    // carry over.
    EXPECT_EQ(result.dashboard.launch_command_supported, last_known.dashboard.launch_command_supported) << name;
    EXPECT_EQ(result.dashboard.canonical, last_known.dashboard.canonical) << name;
    EXPECT_EQ(result.core_version, last_known.core_version) << name;
    EXPECT_EQ(result.observed_at, last_known.observed_at) << name;
    EXPECT_EQ(result.runtime_source, last_known.runtime_source) << name;
    EXPECT_EQ(result.apps, last_known.apps) << name;
    EXPECT_EQ(result.approvals, last_known.approvals) << name;
    EXPECT_EQ(result.pending_approvals, last_known.pending_approvals) << name;
    EXPECT_EQ(result.receipts, last_known.receipts) << name;
    EXPECT_EQ(result.recent_receipts, last_known.recent_receipts) << name;
  }

  // The order of these members matters. The fake lives in the folder, the environment refers to
  // the fake and the reader to the clock, and destruction runs in reverse, so each one goes before
  // what it depends on.
  TempDir temp_;
  FakeCore fake_{temp_.path()};
  ScopedFakeCoreEnvironment environment_{fake_};
  ManualClock clock_;
  CoreStatusReader reader_{clock_.function()};
};

TEST_F(CoreStatusReaderTest, ABaseWithoutLiveStatusComesBackUnchanged) {
  CoreBootstrap base = warmup_bootstrap();
  // With this flag off the reader hands the base back without starting Core, and does not remember
  // it as a result.
  base.status_read_supported = false;
  EXPECT_EQ(read_core_status(reader_, base), base);
  EXPECT_EQ(status_runs(), 0u);
  EXPECT_EQ(reader_.try_last_result(), std::nullopt) << "nothing is remembered";
}

TEST_F(CoreStatusReaderTest, AReadIsReusedForOneSecondForTheSameBase) {
  const CoreBootstrap base = warmup_bootstrap();
  const CoreBootstrap first = read_core_status(reader_, base);
  EXPECT_EQ(status_runs(), 1u);

  clock_.now += 200ms;
  EXPECT_EQ(read_core_status(reader_, base), first);
  // Now 200 + 799 = 999 ms after the read, the last whole millisecond at which the answer is still
  // reused.
  clock_.now += 799ms;
  EXPECT_EQ(read_core_status(reader_, base), first);
  EXPECT_EQ(status_runs(), 1u) << "answers under one second old are reused";

  // Age counts from the read and not from the last reuse. Only 501 ms have passed since the answer
  // was last handed out, yet 200 + 799 + 501 = 1500 ms since it was read, so Core has to run
  // again.
  clock_.now += 501ms;  // 1.5 s after the read
  read_core_status(reader_, base);
  EXPECT_EQ(status_runs(), 2u);

  // Another bootstrap is another question, however young the last answer.
  struct Case {
    const char* name;
    std::function<void(CoreBootstrap&)> change;
  };
  const std::vector<Case> cases = {
      {"another observation time", [](CoreBootstrap& other) { other.observed_at = "2025-03-14T10:00:00Z"; }},
      {"no observation time", [](CoreBootstrap& other) { other.observed_at.reset(); }},
      {"another Core version", [](CoreBootstrap& other) { other.core_version = "3.0.194"; }},
      {"another dashboard session",
       [](CoreBootstrap& other) { other.dashboard.session_url = testing::dashboard_session_url(48123, "tvds.s2.x"); }},
      {"no dashboard session", [](CoreBootstrap& other) { other.dashboard.session_url.reset(); }},
  };
  // The clock stands still from here on, so a further run can only come from the changed base.
  // Each row adds one run for its first read and none for its second.
  std::size_t expected_runs = status_runs();
  for (const Case& test : cases) {
    CoreBootstrap other = base;
    test.change(other);
    read_core_status(reader_, other);
    EXPECT_EQ(status_runs(), ++expected_runs) << test.name;
    read_core_status(reader_, other);
    EXPECT_EQ(status_runs(), expected_runs) << test.name << ": the new answer is reused";
  }
}

TEST_F(CoreStatusReaderTest, TheLiveStatusIsLaidOverTheBase) {
  const CoreBootstrap base = warmup_bootstrap();

  // Daemon running: the live status with the base's dashboard block.
  const CoreBootstrap running = read_core_status(reader_, base);
  // The expected result is the status document with two replacements, so comparing whole objects
  // also catches a field wrongly taken from the base.
  CoreBootstrap expected = contract_document("status-ready.json");
  expected.observed_at = running.observed_at;  // the fake Core stamps its observation time
  expected.dashboard = base.dashboard;
  EXPECT_EQ(running, expected);
  EXPECT_NE(running.observed_at, base.observed_at);
  ASSERT_TRUE(running.dashboard.session_url);

  // Daemon stopped: the live status's own dashboard block, which has no session.
  fake_.reply(FakeCoreCommand::status, FakeCoreReply::document("status-daemon-stopped.json"));
  // An answer exactly one second old is no longer reused. If it were, the stopped reply would not
  // be seen here.
  clock_.now += 1s;
  const CoreBootstrap stopped = read_core_status(reader_, base);
  expected = contract_document("status-daemon-stopped.json");
  expected.observed_at = stopped.observed_at;
  EXPECT_EQ(stopped, expected);
  EXPECT_FALSE(stopped.dashboard.available);
  EXPECT_EQ(stopped.dashboard.session_url, std::nullopt);
}

TEST_F(CoreStatusReaderTest, AnAnswerOutsideTheContractDegradesTheLastKnownState) {
  struct Case {
    const char* name;
    std::function<void(FakeCore&)> arrange;
    // The number of Core runs expected for the row. One means that a bad answer is not followed by
    // a second attempt within the same read.
    std::size_t runs = 1;
  };
  const std::vector<Case> cases = {
      {"exit code 1", [](FakeCore& fake) { fake.reply(FakeCoreCommand::status, FakeCoreReply().exit_code(1)); }},
      {"no output", [](FakeCore& fake) { fake.reply(FakeCoreCommand::status, FakeCoreReply::text("")); }},
      {"broken JSON", [](FakeCore& fake) { fake.reply(FakeCoreCommand::status, FakeCoreReply::text("{\"schema\"")); }},
      {"another contract",
       [](FakeCore& fake) {
         fake.reply(FakeCoreCommand::status, FakeCoreReply().patch({{"schema", "tavren-desktop-status.v1"}}));
       }},
      {"live status not supported",
       [](FakeCore& fake) {
         fake.reply(FakeCoreCommand::status, FakeCoreReply().patch({{"statusReadSupported", false}}));
       }},
      {"no observation time",
       [](FakeCore& fake) { fake.reply(FakeCoreCommand::status, FakeCoreReply().patch({{"observedAt", nullptr}})); }},
      {"an observation time that is no time",
       [](FakeCore& fake) {
         // Has the shape of a time, but February has no 30th day, so checking the pattern alone
         // would let it through.
         fake.reply(FakeCoreCommand::status, FakeCoreReply().patch({{"observedAt", "2025-02-30T10:00:00Z"}}));
       }},
      {"a dashboard session in the live status",
       [](FakeCore& fake) {
         // A session may come from the base only. One that arrives in the live status makes the
         // whole answer unacceptable instead of being dropped from it.
         fake.reply(FakeCoreCommand::status,
                    FakeCoreReply().patch(
                        {{"dashboard", {{"sessionUrl", testing::dashboard_session_url(48123, "tvds.s9.live")}}}}));
       }},
      {"an unsupported Core version",
       [](FakeCore& fake) { fake.reply(FakeCoreCommand::status, FakeCoreReply().patch({{"coreVersion", "4.0.0"}})); }},
      {"a Core version that is no version",
       [](FakeCore& fake) { fake.reply(FakeCoreCommand::status, FakeCoreReply().patch({{"coreVersion", "next"}})); }},
      {"output past the budget",
       [](FakeCore& fake) {
         fake.reply(FakeCoreCommand::status, FakeCoreReply().stdout_flood(core_output_budget_bytes));
       }},
  };
  const CoreBootstrap base = warmup_bootstrap();
  for (const Case& test : cases) {
    // Each row has its own folder, fake, environment and reader. Nothing good has been read by
    // that reader, so the last known state is the base itself.
    TempDir dir;
    FakeCore fake(dir.path());
    ScopedFakeCoreEnvironment environment(fake);
    test.arrange(fake);
    CoreStatusReader reader;
    expect_degraded(read_core_status(reader, base), base, test.name);
    EXPECT_EQ(fake.invocations(FakeCoreCommand::status).size(), test.runs) << test.name;
  }

  // An empty override is an unusable one and ends the search for a Core, so no run is logged. The
  // rows above logged to their own fakes, which is why the fixture's count is still zero.
  ScopedVariable unusable("ORVEL_TAVREN_DESKTOP_CORE", "");
  expect_degraded(read_core_status(reader_, base), base, "no usable Core");
  EXPECT_EQ(status_runs(), 0u);
}

// A valid time is valid in any year the format can write, however far from now.
TEST_F(CoreStatusReaderTest, AnObservationTimeInAnyYearIsAccepted) {
  const CoreBootstrap base = warmup_bootstrap();
  // A signed 64-bit count of nanoseconds from 1970 reaches from September 1677 to 2262. The years
  // 9999 and 2825 lie beyond it, and the 1677 time falls a fraction of a second before its start.
  // The last one, moved to UTC, lies in the year before 0000, at 00:01 on its last day.
  for (const char* observed_at : {"9999-12-31T23:59:59Z", "2825-03-14T09:20:12Z", "1677-09-21T00:12:43Z",
                                  "0000-01-01T00:00:00+23:59"}) {
    fake_.reply(FakeCoreCommand::status, FakeCoreReply().patch({{"observedAt", observed_at}}));
    // Makes the previous answer too old to reuse, since the base is the same each time.
    clock_.now += 1s;
    const CoreBootstrap result = read_core_status(reader_, base);
    EXPECT_EQ(result.status, contract_document("status-ready.json").status) << observed_at;
    EXPECT_EQ(result.observed_at, std::optional<std::string>(observed_at));
  }
}

TEST_F(CoreStatusReaderTest, AFailedReadAfterAGoodOneKeepsTheGoodReadsState) {
  // The first read gets the normal reply, and the later ones in this test are expected to fail.
  fake_.sequence(FakeCoreCommand::status, {FakeCoreReply(), FakeCoreReply().exit_code(1)});
  const CoreBootstrap base = warmup_bootstrap();
  const CoreBootstrap good = read_core_status(reader_, base);
  ASSERT_EQ(good.status, RuntimeStatus::ready);
  // If the good read and the base had the same apps, the checks below could not tell which of the
  // two states was kept.
  ASSERT_NE(good.apps, base.apps);

  clock_.now += 2s;
  const CoreBootstrap failed = read_core_status(reader_, base);
  expect_degraded(failed, good, "failed after a good read");
  EXPECT_EQ(status_runs(), 2u);

  clock_.now += 500ms;
  EXPECT_EQ(read_core_status(reader_, base), failed) << "a failed read is reused like a good one";
  EXPECT_EQ(status_runs(), 2u);

  // 1.5 s after the failed read, so Core runs again. The second failure is still measured against
  // the good read, and since its texts are fixed it equals the first failure, as the check on the
  // last result shows.
  clock_.now += 1s;
  expect_degraded(read_core_status(reader_, base), good, "failed twice");
  EXPECT_EQ(status_runs(), 3u);
  EXPECT_EQ(reader_.try_last_result(), std::optional(failed));

  // A new bootstrap replaces what was known of the old one.
  CoreBootstrap renewed = contract_document("bootstrap-attention.json");
  // Without this flag the reader would return the base unchanged and never reach the failing Core.
  // No clock step is needed, because a different base is enough to cause a new read.
  renewed.status_read_supported = true;
  expect_degraded(read_core_status(reader_, renewed), renewed, "failed for a new bootstrap");
}

TEST_F(CoreStatusReaderTest, CallersAtTheSameTimeShareOneCoreRun) {
  // The first caller's run is still going seconds after it was logged, when the second caller comes.
  fake_.reply(FakeCoreCommand::status, FakeCoreReply().delay(5s));
  CoreStatusReader reader;  // the real clock
  const CoreBootstrap base = warmup_bootstrap();
  // The lambdas hold the reader and the base by reference. A future from std::async waits for its
  // thread when destroyed, and both futures are declared after those objects, so the threads
  // finish first even if an assertion leaves the test early.
  auto first = std::async(std::launch::async, [&] { return read_core_status(reader, base); });
  // A logged run proves that the first caller is inside its read, which a fixed sleep could not.
  // The ten seconds keep the test from hanging if Core does not start.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (status_runs() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(status_runs(), 1u);
  EXPECT_EQ(reader.try_last_result(), std::nullopt) << "a busy reader is not waited for";
  auto second = std::async(std::launch::async, [&] { return read_core_status(reader, base); });
  const CoreBootstrap first_result = first.get();
  EXPECT_EQ(second.get(), first_result);
  EXPECT_EQ(status_runs(), 1u) << "the second caller waited for the first caller's answer";
  EXPECT_EQ(first_result.status, RuntimeStatus::ready);
  EXPECT_EQ(reader.try_last_result(), std::optional(first_result));
}

TEST(CoreStatusReaderState, IsTheApplicationsSharedReader) {
  testing::FakeApplication app;
  // Before a reader is registered the lookup gives null, so a caller has to allow for that.
  // Afterwards it returns the same object and not a second reader, which callers need in order to
  // share one remembered answer.
  EXPECT_EQ(get_core_status_reader_state(app), nullptr);
  auto reader = std::make_shared<CoreStatusReader>();
  ASSERT_TRUE(app.controllers().manage(reader));
  EXPECT_EQ(get_core_status_reader_state(app), reader);
}

}  // namespace
}  // namespace tavren
