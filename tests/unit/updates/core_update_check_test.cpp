/*
 * Turns the outcome of a release discovery into the status that a Core update check publishes, and
 * tests each stage of that road. The first tests call the pure parts directly: the choice of
 * status and message, and the single retry. The fixture tests run the whole check with its
 * resolver, discovery, pause and clock replaced through the settings. The controller carries the
 * status from one check to the next and owns the lock that keeps checks in sequence, while the
 * state file records the check on disk. The last test uses the real discovery against a local
 * service.
 */
#include "updates/core_update/core_update_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core_update_test_support.h"
#include "support/release_service.h"
#include "update_test_files.h"
#include "updates/core_update/core_update_controller.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The version must parse, since the result is dereferenced unchecked. A listing is a higher
// version that has been announced but cannot be installed yet.
DiscoveredCoreRelease found(std::string version, std::optional<std::string> listing = std::nullopt) {
  DiscoveredCoreRelease release;
  release.candidate.version_text = version;
  release.candidate.version = *parse_core_version(version);
  release.candidate.newer_listing = std::move(listing);
  return release;
}

CoreUpdateResult<DiscoveredCoreRelease> failure(CoreUpdateErrorKind kind) {
  return std::unexpected(CoreUpdateError::with_detail(kind, "detail"));
}

// The values are recognisable leftovers. Where 3.0.100 or the date of December 2024 turns up in a
// later status, it was carried over from here and not found by the check.
CoreUpdateStatus previous_status() {
  return {"idle", "Core alpha updates are checked automatically.", std::nullopt, "3.0.100", "2025-01-01T00:00:00+00:00",
          "2024-12-01T00:00:00+00:00"};
}

// Covers the choice of status, message and latest version as a table. The latest version is the
// higher of the release and the current one: a release 3.0.190 with 3.0.195 installed gives
// 3.0.195. When discovery fails, the previous 3.0.100 stays.
TEST(CoreUpdateStatusTest, FinalStatusOverReleaseListingAndCurrentVersion) {
  struct Case {
    const char* label;
    CoreUpdateResult<DiscoveredCoreRelease> discovery;
    std::optional<std::string> current;
    CoreChannel channel;
    std::string status;
    std::string message;
    std::optional<std::string> latest;
  };
  const std::string publishing_tail = " is still publishing. Check for updates again in a minute. This computer stays on ";
  const Case cases[] = {
      {"no current version: the release", found("3.0.200"), std::nullopt, CoreChannel::stable, "current",
       "Tavren CLI 3.0.200 is available. Use Install update to apply it.", "3.0.200"},
      {"an unreadable current version counts as none", found("3.0.200"), "not-a-version", CoreChannel::stable,
       "current", "Tavren CLI 3.0.200 is available. Use Install update to apply it.", "3.0.200"},
      {"on the release", found("3.0.190"), "3.0.190", CoreChannel::stable, "current",
       "Tavren CLI is on the latest stable release.", "3.0.190"},
      {"on the release, a newer listing publishing", found("3.0.190", "3.0.191"), "3.0.190", CoreChannel::stable,
       "publishing", "Tavren CLI 3.0.191" + publishing_tail + "3.0.190 until that release is installable.", "3.0.190"},
      {"a newer release with a newer listing", found("3.0.200", "3.0.201"), "3.0.190", CoreChannel::stable, "current",
       "Tavren CLI 3.0.200 is available. A newer listing (3.0.201) is still publishing. Use Install update to apply "
       "3.0.200 now.",
       "3.0.200"},
      {"above the newest installable", found("3.0.190"), "3.0.195", CoreChannel::alpha, "current",
       "Tavren CLI is on the latest alpha release.", "3.0.195"},
      {"above the newest installable, a listing above that", found("3.0.190", "3.0.196"), "3.0.195",
       CoreChannel::stable, "publishing",
       "Tavren CLI 3.0.196" + publishing_tail + "3.0.195 until that release is installable.", "3.0.195"},
      {"no release carries the assets", failure(CoreUpdateErrorKind::release_assets_missing), "3.0.190",
       CoreChannel::stable, "current", "Tavren CLI is on the latest stable release.", "3.0.100"},
      {"the service could not be reached", failure(CoreUpdateErrorKind::release_feed_unavailable), "3.0.190",
       CoreChannel::stable, "failed",
       "The Core update check did not finish. The installed runtime was not changed. The Core release service could "
       "not be reached.",
       "3.0.100"},
  };
  for (const auto& test : cases) {
    const auto status = core_update_status_after_discovery(test.discovery, test.channel, test.current,
                                                           previous_status(), "2025-02-02T00:00:00+00:00");
    EXPECT_EQ(status.status, test.status) << test.label;
    EXPECT_EQ(status.message, test.message) << test.label;
    EXPECT_EQ(status.latest_version, test.latest) << test.label;
    // The current version is passed through as given, even the unreadable one, which is ignored
    // only for the comparison.
    EXPECT_EQ(status.current_version, test.current) << test.label;
    // The time of the check moves forward after a failed discovery too, while the time of the last
    // update is kept from the previous status.
    EXPECT_EQ(status.last_checked_at, "2025-02-02T00:00:00+00:00") << test.label;
    EXPECT_EQ(status.last_updated_at, "2024-12-01T00:00:00+00:00") << test.label;
  }
}

TEST(CoreUpdateStatusTest, RetriesOnceAfterAFailureOrANewerListing) {
  struct Case {
    const char* label;
    std::vector<CoreUpdateResult<DiscoveredCoreRelease>> results;
    std::size_t calls;
    std::string chosen;
  };
  // Flattens a result into one comparable string: a release as version/listing, with a dash for no
  // listing, and a failure as its kind's number. The expected "kind 1" therefore depends on the
  // order of the enumerators.
  const auto text = [](const CoreUpdateResult<DiscoveredCoreRelease>& result) {
    if (!result) return std::string("kind ") + std::to_string(static_cast<int>(result.error().kind));
    return result->candidate.version_text + "/" + result->candidate.newer_listing.value_or("-");
  };
  const Case cases[] = {
      {"a clean success runs once", {found("3.0.1")}, 1, "3.0.1/-"},
      {"failed, then found: the second", {failure(CoreUpdateErrorKind::release_feed_unavailable), found("3.0.2")}, 2,
       "3.0.2/-"},
      {"a listing, then failed: the first", {found("3.0.1", "3.0.2"), failure(CoreUpdateErrorKind::release_feed_unavailable)},
       2, "3.0.1/3.0.2"},
      {"a listing, then a listing: the second", {found("3.0.1", "3.0.2"), found("3.0.2", "3.0.3")}, 2, "3.0.2/3.0.3"},
      {"failed twice: the first failure",
       {failure(CoreUpdateErrorKind::release_feed_unavailable), failure(CoreUpdateErrorKind::release_assets_missing)}, 2,
       "kind 1"},
  };
  for (const auto& test : cases) {
    std::size_t calls = 0;
    std::vector<std::chrono::milliseconds> pauses;
    CoreUpdateCheckSettings settings;
    // Hands out the scripted results in order. The index is unchecked, so a case needs as many
    // results as the calls it expects.
    settings.discover = [&](CoreChannel, Clock::time_point) { return test.results[calls++]; };
    settings.sleep_for = [&](std::chrono::milliseconds pause) { pauses.push_back(pause); };
    // The deadline is an hour away so that it plays no part in whether a second attempt is made.
    const auto result = discover_with_retry(CoreChannel::stable, settings, Clock::now() + 1h);
    EXPECT_EQ(calls, test.calls) << test.label;
    EXPECT_EQ(text(result), test.chosen) << test.label;
    // The pause lies between two attempts, so there is one fewer than there are calls, and none
    // after a clean success.
    EXPECT_EQ(pauses.size(), test.calls - 1) << test.label;
    if (!pauses.empty()) {
      EXPECT_EQ(pauses[0], 750ms) << test.label;
    }
  }
}

// By default no Core is found, the pause before a retry takes no time and the clock stands at
// 2025-03-04 05:00 UTC. The tests add their own discovery, and replace the resolver where an
// installed Core matters.
class CoreUpdateCheckTest : public ::testing::Test {
 protected:
  CoreUpdateCheckTest() {
    settings.resolve = [] { return CoreResult<CoreRuntimeSelection>(std::unexpected(CoreError::not_found())); };
    settings.sleep_for = [](std::chrono::milliseconds) {};
    settings.now = [] { return std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + 5h; };
  }
  std::filesystem::path state_file() const { return core_update_paths_in(app.app_data_dir()).state; }

  testing::FakeApplication app;
  CoreUpdateController controller;
  CoreUpdateCheckSettings settings;
};

TEST_F(CoreUpdateCheckTest, AManagedExternallyStatusReturnsAtOnceWithoutTheLock) {
  CoreUpdateStatus external{"managed_externally", "left to you", "3.0.1", std::nullopt, std::nullopt, std::nullopt};
  controller.set_status(external);
  std::promise<void> locked;
  std::promise<void> release;
  // The lock is held by another thread, and the promise confirms that it has been taken before the
  // check starts. Otherwise the check could slip in first and prove nothing.
  std::thread holder([&] {
    std::scoped_lock lock(controller.update_lock());
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  // Run on its own thread so that a check which does wait for the lock shows up as a timeout
  // instead of hanging the test.
  auto check = std::async(std::launch::async, [&] { return check_core_update(app, controller, settings); });
  const bool returned = check.wait_for(10s) == std::future_status::ready;
  // The holder is let go and joined before the assertion. A failed ASSERT returns from the test,
  // and destroying a thread that is still joinable ends the process.
  release.set_value();
  holder.join();
  ASSERT_TRUE(returned) << "the check waited for the update lock";
  EXPECT_EQ(check.get(), external);
  EXPECT_FALSE(std::filesystem::exists(state_file()));
}

TEST_F(CoreUpdateCheckTest, AManagedCoreIsPackagedAndTheStateFileIsLeftAlone) {
  testing::ManagedFakeCore managed(app, "3.0.193");
  // An unfamiliar schema makes any rewrite of the file visible, as the bytes are compared
  // unchanged at the end.
  testing::write_file(state_file(), "{\"schema\":\"other\"}");
  controller.set_status(previous_status());
  bool discovered = false;
  // Puts the real resolver back in place of the fixture's "not found", so that the managed Core
  // set up above is the one the check finds.
  settings.resolve = [] { return resolve_core_executable(); };
  settings.discover = [&](CoreChannel, Clock::time_point) {
    discovered = true;
    return failure(CoreUpdateErrorKind::release_feed_unavailable);
  };
  const auto status = check_core_update(app, controller, settings);
  EXPECT_EQ(status, make_packaged_core_update_status("3.0.193"));
  EXPECT_EQ(controller.read_status(), status);
  EXPECT_FALSE(discovered);
  EXPECT_EQ(testing::read_file(state_file()), "{\"schema\":\"other\"}");
}

TEST_F(CoreUpdateCheckTest, TheReleaseRoadPublishesCheckingThenTheResultAndRecordsTheCheck) {
  controller.set_status(previous_status());
  std::vector<CoreUpdateStatus> seen_during;
  Clock::time_point deadline_given;
  const auto before = Clock::now();
  settings.discover = [&](CoreChannel channel, Clock::time_point deadline) {
    EXPECT_EQ(channel, CoreChannel::stable);
    deadline_given = deadline;
    // Reads the status from inside the discovery, the moment at which a user would see the check
    // in progress. The previous latest version must still be shown then.
    seen_during.push_back(controller.read_status());
    return found("3.0.200");
  };
  const auto status = check_core_update(app, controller, settings);
  ASSERT_EQ(seen_during.size(), 1u);
  EXPECT_EQ(seen_during[0].status, "checking");
  EXPECT_EQ(seen_during[0].message, "Checking for the latest verified Tavren CLI stable release.");
  EXPECT_EQ(seen_during[0].latest_version, "3.0.100");
  // The exact start of the check is unknown, so the deadline is bracketed: no earlier than the
  // budget counted from before the call, no later than the budget counted from now.
  EXPECT_GE(deadline_given, before + core_update_check_budget);
  EXPECT_LE(deadline_given, Clock::now() + core_update_check_budget);
  EXPECT_EQ(status.status, "current");
  EXPECT_EQ(status.current_version, std::nullopt);
  EXPECT_EQ(status.latest_version, "3.0.200");
  EXPECT_EQ(status.last_checked_at, "2025-03-04T05:00:00+00:00");
  EXPECT_EQ(controller.read_status(), status);
  const auto state = read_core_update_state(state_file());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->schema, "orvel-tavren-core-update-state.v1");
  EXPECT_EQ(state->last_checked_at, "2025-03-04T05:00:00+00:00");
  // No Core was resolved and the previous status names no current version, so none is recorded,
  // although release 3.0.200 was found.
  EXPECT_EQ(state->last_version, std::nullopt);
}

TEST_F(CoreUpdateCheckTest, TheStateFileKeepsAnotherSchemaAndFollowsTheCurrentVersion) {
  struct Case {
    std::string schema;
    std::string expected_schema;
  };
  for (const Case& test : {Case{"", "orvel-tavren-core-update-state.v1"},
                           Case{"orvel-tavren-core-update-state.v7", "orvel-tavren-core-update-state.v7"}}) {
    testing::write_file(state_file(), "{\"schema\":\"" + test.schema + "\",\"lastVersion\":\"3.0.1\",\"lastError\":\"x\"}");
    CoreUpdateStatus previous = previous_status();
    // The resolver finds no Core, so the current version comes from the published status. It
    // replaces the 3.0.1 in the file, while the recorded error stays as it was.
    previous.current_version = "3.0.190";
    controller.set_status(previous);
    settings.discover = [](CoreChannel, Clock::time_point) { return found("3.0.190"); };
    (void)check_core_update(app, controller, settings);
    const auto state = read_core_update_state(state_file());
    ASSERT_TRUE(state) << test.schema;
    EXPECT_EQ(state->schema, test.expected_schema);
    EXPECT_EQ(state->last_version, "3.0.190");
    EXPECT_EQ(state->last_error, "x");
  }
}

TEST_F(CoreUpdateCheckTest, ASecondCheckWaitsAndWorksFromTheFirstOnesStatus) {
  std::promise<void> first_running;
  std::promise<void> finish_first;
  std::shared_future<void> finish = finish_first.get_future().share();
  // Atomic because the two checks call the discovery from different threads.
  std::atomic<int> calls = 0;
  // The return type is written out because the two returns have different types, a release and a
  // result, and could not be deduced together.
  settings.discover = [&](CoreChannel, Clock::time_point) -> CoreUpdateResult<DiscoveredCoreRelease> {
    // Only the first call blocks. It returns a release without a listing, so it is not retried,
    // and every later call belongs to the second check and fails.
    if (calls++ == 0) {
      first_running.set_value();
      finish.wait();
      return found("3.0.200");
    }
    return failure(CoreUpdateErrorKind::release_feed_unavailable);
  };
  auto first = std::async(std::launch::async, [&] { return check_core_update(app, controller, settings); });
  // The second check starts only once the first is inside its discovery, which fixes the order of
  // the two.
  first_running.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return check_core_update(app, controller, settings); });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << "the second check did not wait";
  finish_first.set_value();
  EXPECT_EQ(first.get().latest_version, "3.0.200");
  const auto later = second.get();
  EXPECT_EQ(later.status, "failed");
  // Its failure keeps the latest version that the first check published.
  EXPECT_EQ(later.latest_version, "3.0.200");
}

// The whole road against the loopback release service and the real curl.
TEST_F(CoreUpdateCheckTest, ChecksAgainstTheReleaseService) {
  testing::ReleaseService service;
  // The release list, the feed and the manifest all name 3.0.190, so the discovery finds one
  // consistent, installable release above the current 3.0.180.
  service.set_release_list(nlohmann::json::array({service.release("v3.0.190", "3.0.190")}));
  service.set_feed({"3.0.190"});
  service.set_manifest("v3.0.190", "3.0.190");
  CoreUpdateStatus previous = previous_status();
  previous.current_version = "3.0.180";
  controller.set_status(previous);
  settings.discover = [&](CoreChannel channel, Clock::time_point deadline) {
    auto discovery = service.settings();
    // The check's own deadline is handed on, so the real requests run under the same time limit as
    // in the application.
    discovery.deadline = deadline;
    return discover_core_releases(channel, discovery);
  };
  const auto status = check_core_update(app, controller, settings);
  EXPECT_EQ(status.status, "current");
  EXPECT_EQ(status.message, "Tavren CLI 3.0.190 is available. Use Install update to apply it.");
  EXPECT_EQ(status.latest_version, "3.0.190");
}

}  // namespace
}  // namespace tavren
