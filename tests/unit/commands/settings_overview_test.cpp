// desktop_get_settings_overview: the record's keys and each source's rule, with the fake Core as the
// override; and the coalescing that keeps window focus changes from stacking Core runs.
#include "commands/settings_overview.h"

#include <gtest/gtest.h>

#include "app/startup_warmup.h"
#include "commands/ipc_dispatcher.h"
#include "core/core_live_status.h"
#include "core/model.h"
#include "support/fake_application.h"
#include "support/fake_core.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "unit/commands/command_test_support.h"
#include "updates/core_update/core_update_controller.h"
#include "updates/desktop_update/status.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using testing::AnswerLog;
using testing::FakeCore;
using testing::FakeCoreCommand;

// Gives the collection an application with its four state holders registered and a fake Core
// selected through the environment. The fake records its runs, which lets the tests tell a value
// that was already known from one that cost a process.
class SettingsOverviewTest : public testing::ResponderMisuseGuard {
 protected:
  void SetUp() override {
    // The override replaces the base version, so the guard's own preparation has to be called
    // explicitly.
    ResponderMisuseGuard::SetUp();
    app_.controllers().manage(std::make_shared<CoreUpdateController>(make_default_core_update_status()));
    app_.controllers().manage(
        std::make_shared<DesktopUpdateController>(make_default_desktop_update_status(app_.configuration().version)));
    app_.controllers().manage(std::make_shared<CoreStatusReader>());
    app_.controllers().manage(warmup_);
  }

  // Looks the controller up through the application, as code outside the fixture would, and
  // changes one field so that the rest of the status stays as it was.
  void set_core_current_version(std::optional<std::string> version) {
    auto controller = get_core_update_controller_state(app_);
    auto status = read_core_update_status(*controller);
    status.current_version = std::move(version);
    set_core_update_status(*controller, status);
  }

  // Counts from the creation of the fake and never goes back, so a test with several steps has to
  // compare totals or take a difference.
  std::size_t version_runs() const { return fake_.invocations(FakeCoreCommand::version).size(); }

  // A cache with the real search for the Core and the real version probe, but with a clock the
  // test moves. The clock callback reads now_ at each call, so a later change is seen, and the
  // cache must not outlive the fixture.
  std::shared_ptr<CoreFactsCache> cache_with_clock() {
    return std::make_shared<CoreFactsCache>([] { return resolve_core_executable(); },
                          [](const std::filesystem::path& path) { return probe_core_version(path); },
                          [this] { return now_; });
  }

  testing::FakeApplication app_;
  std::shared_ptr<CoreWarmup> warmup_ = std::make_shared<CoreWarmup>();
  // The order of these members matters: the fake lives in the directory and the environment points
  // at the fake. They are destroyed in reverse, so the directory goes last.
  testing::TempDir core_dir_;
  FakeCore fake_{core_dir_.path()};
  testing::ScopedFakeCoreEnvironment environment_{fake_};
  // The starting point has no meaning of its own; only the distance between two readings counts.
  std::chrono::steady_clock::time_point now_{1000s};
  testing::ManualRuntime runtime_;
};

// Pins the whole record for a Core chosen by the override. The warmup has not started, no
// preferences are saved and no notification service is registered, so these fields show their
// fallback values.
TEST_F(SettingsOverviewTest, AnOverrideAlphaCoreIsAskedForItsVersionAndTheRecordHasEveryKeyInOrder) {
  fake_.core_version("3.1.0-alpha.2");
  // A cache of its own, without an earlier probe, so the single run counted below is due to this
  // collection.
  CoreFactsCache cache;
  const auto overview = collect_settings_overview(app_, cache);
  EXPECT_EQ(version_runs(), 1u);
  const auto json = settings_overview_to_json(overview);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  // Compared as a list, so a key that moved fails just like one that is missing or added.
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "desktopChannel", "coreVersion", "coreKind", "coreChannel",
                                            "coreChannelFollowsPreference", "platform", "architecture",
                                            "lastSupportCode", "preferences", "policyObservation",
                                            "notificationPermission", "coreUpdate", "desktopUpdate"}));
  EXPECT_EQ(json["appVersion"], app_.configuration().version);
  EXPECT_EQ(json["desktopChannel"], "stable");
  EXPECT_EQ(json["coreVersion"], "3.1.0-alpha.2");
  EXPECT_EQ(json["coreKind"], "override");
  // The Core's channel comes from its version, 3.1.0-alpha.2, and not from the preference, which
  // is stable here. That is why the next field is false.
  EXPECT_EQ(json["coreChannel"], "alpha");
  EXPECT_EQ(json["coreChannelFollowsPreference"], false);
  EXPECT_EQ(json["platform"], "linux");
  EXPECT_EQ(json["policyObservation"], nullptr) << "warmup not started, no merged read";
  EXPECT_EQ(json["notificationPermission"], "unavailable") << "no notification service";
  EXPECT_EQ(json["preferences"],
            (nlohmann::ordered_json{{"launchAtLogin", false}, {"notifications", true}, {"hideOnClose", true},
                                    {"updateChannel", "stable"}}));
  // The two nested records are checked only for their number of keys, which catches a field added
  // or dropped without repeating their contents.
  EXPECT_EQ(json["coreUpdate"].size(), 6u);
  EXPECT_EQ(json["desktopUpdate"].size(), 7u);
}

// The update status is asked first and costs nothing; the Core is run only when that status names
// no version. The runs column tells the two apart, which the version alone would not prove.
TEST_F(SettingsOverviewTest, TheCoreVersionComesFromTheFirstSourceThatNamesOne) {
  const struct {
    std::string name;
    std::optional<std::string> current_version;
    std::optional<std::string> expected;
    std::size_t runs;
  } cases[] = {
      {"current version known", "3.0.150", "3.0.150", 0},
      {"empty current version counts as absent", "", "3.0.193", 1},
      {"no current version", std::nullopt, "3.0.193", 1},
  };
  for (const auto& item : cases) {
    // The rows share one fake, so each compares against the count it started from.
    const auto before = version_runs();
    set_core_current_version(item.current_version);
    // With one cache for all rows the last would reuse the probe of the row before it, and its run
    // count would be 0 instead of 1.
    CoreFactsCache cache;
    EXPECT_EQ(collect_settings_overview(app_, cache).core_version, item.expected) << item.name;
    EXPECT_EQ(version_runs() - before, item.runs) << item.name;
  }
}

TEST_F(SettingsOverviewTest, NoUsableCoreIsUnresolvedAndStartsNothing) {
  // Hides the fixture's value until the end of the test, so the search meets a path where there is
  // no file.
  testing::ScopedVariable missing("ORVEL_TAVREN_DESKTOP_CORE", (core_dir_.path() / "missing").string());
  CoreFactsCache cache;
  const auto overview = collect_settings_overview(app_, cache);
  EXPECT_EQ(overview.core_kind, "unresolved");
  EXPECT_EQ(overview.core_version, std::nullopt);
  // With no version to derive a channel from, the record still names one, stable, and does not
  // claim that it follows the preference.
  EXPECT_EQ(overview.core_channel, "stable");
  EXPECT_FALSE(overview.core_channel_follows_preference);
  // Counts every command and not just the version probe: a Core that cannot be used must not lead
  // to any process.
  EXPECT_TRUE(fake_.invocations().empty());
}

// Of the stored values only the exact "beta" is taken as the beta channel. "BETA" and "alpha" are
// not accepted as channels here, and the shown value falls back to stable, that of the fake
// application's version.
TEST_F(SettingsOverviewTest, AHandEditedChannelFollowsTheApplicationsOwnVersion) {
  for (const auto& [stored, shown] : std::vector<std::pair<std::string, std::string>>{
           {"BETA", "stable"}, {"beta", "beta"}, {"alpha", "stable"}, {"stable", "stable"}}) {
    DesktopPreferences preferences;
    preferences.update_channel = stored;
    // Saved through the application's own storage, so the collection reads it back as it would
    // read a file edited by hand.
    ASSERT_TRUE(save_preferences(app_, preferences));
    CoreFactsCache cache;
    const auto overview = collect_settings_overview(app_, cache);
    EXPECT_EQ(overview.desktop_channel, shown) << stored;
    EXPECT_EQ(overview.preferences.update_channel, stored) << "the stored text is shown as it is";
  }
}

// The status reader registered by the fixture has not read anything, so the warmup is the
// remaining source. While the warmup runs there is no observation; once it is ready its bootstrap
// supplies one.
TEST_F(SettingsOverviewTest, ThePolicyObservationComesFromTheWarmupWhenTheReaderHasNone) {
  auto bootstrap = parse_core_bootstrap(testing::core_reply_text("bootstrap-ready.json"));
  ASSERT_TRUE(bootstrap);
  // Must succeed, since otherwise the empty observation below would say nothing about a running
  // warmup.
  ASSERT_TRUE(warmup_->mark_warmup_running());
  CoreFactsCache cache;
  EXPECT_EQ(collect_settings_overview(app_, cache).policy_observation, std::nullopt) << "warmup running";
  warmup_->publish_warmup_ready(*bootstrap, CoreRuntimeSource::override, 10);
  const auto observation = collect_settings_overview(app_, cache).policy_observation;
  ASSERT_TRUE(observation);
  // The contract version is the schema of the bootstrap document, which shows that the observation
  // was made from it.
  EXPECT_EQ(observation->contract_version, "tavren-desktop-bootstrap.v1");
}

// The fault mended: window focus asks for the overview again and again. One collection runs at a
// time; the calls that came meanwhile share one more; the Core is asked for its version at most
// once while its answer is fresh.
TEST_F(SettingsOverviewTest, FocusStormsShareCollectionsAndNeverStackCoreRuns) {
  // The collector decides how many collections run, and the cache below decides how often the Core
  // is started. They are counted separately because the second collection must run and still start
  // nothing.
  auto collector = std::make_shared<SettingsOverviewCollector>();
  std::atomic<int> collections{0};
  auto cache = cache_with_clock();
  // The cache is captured as a shared pointer, so all the collections use one set of facts. The
  // count goes up at the start, so it includes collections that would fail.
  auto work = [this, &collections, cache] {
    ++collections;
    return settings_overview_to_json(collect_settings_overview(app_, *cache)).dump();
  };
  std::vector<AnswerLog> logs(6);
  // All six requests are made before anything is drained. The first begins a collection, the other
  // five find it pending and share the next, so six calls cost two collections.
  for (auto& log : logs) collector->request(runtime_.runtime, log.responder(), work);
  runtime_.drain();
  EXPECT_EQ(collections.load(), 2) << "the first call's collection, then one for the five that waited";
  // Sharing must not lose anyone: each caller gets one answer of its own.
  for (const auto& log : logs) {
    ASSERT_EQ(log.answers().size(), 1u);
    EXPECT_TRUE(log.answers()[0].resolved);
    EXPECT_EQ(nlohmann::json::parse(log.answers()[0].json)["coreVersion"], "3.0.193");
  }
  EXPECT_EQ(version_runs(), 1u) << "the second collection reused the probe";

  // One second past the reuse limit, so the next collection has to ask the Core again. Until here
  // the clock has stood still, which kept the first probe fresh.
  now_ += CoreFactsCache::default_reuse + 1s;
  AnswerLog later;
  collector->request(runtime_.runtime, later.responder(), work);
  runtime_.drain();
  EXPECT_EQ(version_runs(), 2u) << "an old probe is not reused";

  // A collection that ends without a result rejects its calls, and the next one runs again.
  AnswerLog failed;
  // This request brings its own work, which throws, and the exception must become a rejection with
  // a fixed sentence.
  collector->request(runtime_.runtime, failed.responder(), []() -> std::string { throw std::runtime_error("x"); });
  runtime_.drain();
  EXPECT_EQ(failed.answers().at(0), (CallAnswer{false, R"("Desktop could not read its settings state.")"}));
  // A collector that still counted the failed collection as running would leave this request
  // waiting, and at(0) would throw.
  AnswerLog again;
  collector->request(runtime_.runtime, again.responder(), work);
  runtime_.drain();
  EXPECT_TRUE(again.answers().at(0).resolved);
}

// Goes through the dispatcher by name, so it also covers the registration of the command. The
// record is the reply itself, without the "ok" field that wraps the repair command's replies.
TEST_F(SettingsOverviewTest, TheCommandAnswersWithTheBareRecord) {
  AnswerLog log;
  ASSERT_TRUE(handle_ipc_invoke("desktop_get_settings_overview", nlohmann::json::object(), app_, log.responder(),
                                runtime_.runtime));
  runtime_.drain();
  ASSERT_EQ(log.answers().size(), 1u);
  const auto reply = nlohmann::json::parse(log.answers()[0].json);
  EXPECT_EQ(reply["coreKind"], "override");
  EXPECT_FALSE(reply.contains("ok"));
}

}  // namespace
}  // namespace tavren
