/*
 * Tests the local side of the Desktop update: its status and how it is published, the reading of
 * versions and channels, the state file, and the coordinator that keeps Core updates and Desktop
 * installs apart. A recording application notes the order in which publishing reaches the shell.
 * The state tests work on real files, and input that cannot be read is expected to give an empty
 * state. The coordinator is first checked case by case and then with competing threads.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fake_application.h"
#include "support/temp_dir.h"
#include "update_test_files.h"
#include "updates/desktop_update/coordinator.h"
#include "updates/desktop_update/state.h"
#include "updates/desktop_update/status.h"

namespace tavren {
namespace {

using testing::FakeApplication;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Records the order in which the shell is reached, and what the controller held at each emit.
class RecordingApplication : public FakeApplication {
 public:
  // Stays null until a test sets it, and emits then take no snapshot.
  std::shared_ptr<DesktopUpdateController> controller;
  std::vector<std::string> calls;
  // Filled from inside the emit call, which shows whether the status was stored before the event
  // went out. Reading the controller afterwards could not tell the two orders apart.
  std::vector<DesktopUpdateStatus> held_at_emit;

  bool emit(std::string_view event, const nlohmann::json& payload) override {
    calls.push_back("emit " + std::string(event));
    if (controller) held_at_emit.push_back(read_desktop_update_status(*controller));
    return FakeApplication::emit(event, payload);
  }
  void refresh_tray_update_item() override { calls.push_back("tray"); }
};

TEST(DesktopUpdateStatus, DefaultSerialisesInWireOrder) {
  // Compared as text, not as parsed JSON, so the key order is checked too. Missing values are
  // written as null and not left out.
  EXPECT_EQ(serialize_desktop_update_status(make_default_desktop_update_status("3.0.96")),
            R"({"phase":"idle","currentVersion":"3.0.96","latestVersion":null,"checkedAt":null,"message":"","dismissed":false,"percent":null})");
  DesktopUpdateStatus installing{DesktopUpdatePhase::installing, "3.0.96", "3.0.97", "2025-01-02T03:04:05+00:00",
                                 "Installing.", true, 42};
  EXPECT_EQ(serialize_desktop_update_status(installing),
            R"({"phase":"installing","currentVersion":"3.0.96","latestVersion":"3.0.97","checkedAt":"2025-01-02T03:04:05+00:00","message":"Installing.","dismissed":true,"percent":42})");
  const std::pair<DesktopUpdatePhase, std::string> phases[] = {{DesktopUpdatePhase::idle, "idle"},
                                                               {DesktopUpdatePhase::checking, "checking"},
                                                               {DesktopUpdatePhase::ready, "ready"},
                                                               {DesktopUpdatePhase::installing, "installing"},
                                                               {DesktopUpdatePhase::failed, "failed"}};
  for (const auto& [phase, text] : phases) EXPECT_EQ(wire_value(phase), text);
}

TEST(DesktopUpdateStatus, PublishStoresThenEmitsThenRefreshesTheTray) {
  RecordingApplication app;
  app.controller = std::make_shared<DesktopUpdateController>(make_default_desktop_update_status("3.0.96"));
  ASSERT_TRUE(app.controllers().manage(app.controller));
  // Compares pointers: the lookup has to return the very controller that was registered, not a
  // copy.
  ASSERT_EQ(get_desktop_update_controller_state(app), app.controller);

  DesktopUpdateStatus ready = make_default_desktop_update_status("3.0.96");
  ready.phase = DesktopUpdatePhase::ready;
  ready.latest_version = "3.0.97";
  publish_desktop_update_status(*app.controller, app, ready);

  EXPECT_EQ(app.calls, (std::vector<std::string>{"emit desktop-self-update", "tray"}));
  // An ASSERT, because the next line indexes the first element.
  ASSERT_EQ(app.held_at_emit.size(), 1u);
  EXPECT_EQ(app.held_at_emit[0], ready) << "a reader woken by the event must find the new status";
  ASSERT_EQ(app.events().size(), 1u);
  // Both sides are parsed JSON here, so key order plays no part. The order is covered by the
  // serialisation test.
  EXPECT_EQ(app.events()[0].payload, nlohmann::json::parse(serialize_desktop_update_status(ready)));

  // A failed delivery changes nothing of the rest.
  app.set_emit_succeeds(false);
  ready.message = "again";
  // With delivery failing, the new status must still be stored and the tray still refreshed, as
  // the tray would otherwise show the previous state.
  publish_desktop_update_status(*app.controller, app, ready);
  EXPECT_EQ(read_desktop_update_status(*app.controller), ready);
  EXPECT_EQ(app.calls.back(), "tray");
}

TEST(DesktopUpdateStatus, NoControllerBeforeItIsManaged) {
  FakeApplication app;
  EXPECT_EQ(get_desktop_update_controller_state(app), nullptr);
  EXPECT_EQ(get_update_coordinator_state(app), nullptr);
}

TEST(DesktopUpdateStatus, OneBusyClaimAtATime) {
  DesktopUpdateController controller(make_default_desktop_update_status("3.0.96"));
  // However many threads try together, exactly one claim may succeed. It is not released here,
  // which is why the next two checks find the controller busy.
  EXPECT_EQ(testing::concurrent_claims([&] { return controller.try_claim_busy(); }), 1);
  EXPECT_TRUE(controller.is_busy());
  EXPECT_FALSE(controller.try_claim_busy());
  controller.release_busy();
  EXPECT_TRUE(controller.try_claim_busy());
}

TEST(DesktopUpdateChannel, DesktopVersions) {
  // White space around the text is trimmed, including kinds beyond ASCII, and then any number of
  // leading lower-case "v" is removed. A capital "V", or a space after the "v", makes the text
  // invalid. What remains must be full SemVer, so "3.0" lacks a part and "03.0.96" fails on its
  // leading zero.
  const struct {
    std::string text;
    std::optional<std::string> version;  // as SemVer text
  } cases[] = {
      {"3.0.96", "3.0.96"},
      {"  3.0.96\n", "3.0.96"},
      {"v3.0.96", "3.0.96"},
      {"vvv3.0.96", "3.0.96"},
      {"\xC2\xA0v3.0.96\xE2\x80\x83", "3.0.96"},
      {"3.0.96-rc.1", "3.0.96-rc.1"},
      {"3.0.96+build.7", "3.0.96+build.7"},
      {"V3.0.96", std::nullopt},
      {"v 3.0.96", std::nullopt},
      {"3.0", std::nullopt},
      {"03.0.96", std::nullopt},
      {"", std::nullopt},
      {"vvv", std::nullopt},
  };
  for (const auto& test : cases) {
    const auto parsed = parse_desktop_version(test.text);
    // The transform keeps an empty result empty, so accepted and rejected texts go through the
    // same comparison.
    EXPECT_EQ(parsed.transform([](const SemanticVersion& version) { return to_string(version); }), test.version)
        << "\"" << test.text << "\"";
  }
}

TEST(DesktopUpdateChannel, ChannelTextsAndTheDefault) {
  using Channel = DesktopUpdateChannel;
  // A plain release defaults to stable, and build metadata does not change that. A pre-release
  // defaults to beta, and so does a version that cannot be parsed, such as "3.0" or an empty text.
  const struct {
    std::string app_version;
    Channel default_channel;
  } versions[] = {
      {"3.0.96", Channel::stable},      {"v3.1.0", Channel::stable},   {"3.0.96+build.1", Channel::stable},
      {"3.0.97-rc.1", Channel::beta},   {"3.0", Channel::beta},        {"", Channel::beta},
  };
  for (const auto& version : versions) {
    SCOPED_TRACE("application version \"" + version.app_version + "\"");
    EXPECT_EQ(choose_default_desktop_channel(version.app_version), version.default_channel);
    EXPECT_EQ(parse_desktop_update_channel("beta", version.app_version), Channel::beta);
    EXPECT_EQ(parse_desktop_update_channel("stable", version.app_version), Channel::stable);
    // Only the exact lower-case names choose a channel. Other case, a leading space or an unknown
    // name falls back to the default of the running version.
    for (const std::string other : {"Beta", "STABLE", "", " beta", "nightly"}) {
      EXPECT_EQ(parse_desktop_update_channel(other, version.app_version), version.default_channel) << other;
    }
  }
  EXPECT_EQ(desktop_update_channel_name(Channel::beta), "beta");
  EXPECT_EQ(desktop_update_channel_name(Channel::stable), "stable");
}

// ---------------------------------------------------------------------------------------------

TEST(DesktopUpdateState, ReadsTheFileByItsContentAndNeverChangesIt) {
  const PersistentDesktopUpdateState full{"orvel-tavren-desktop-update-state.v1", "2025-01-02T03:04:05.5+00:00",
                                          "update-available", "3.0.97", "3.0.97"};
  // The value returned for a missing file and for content that is rejected. Rejection is total: no
  // field of a damaged file is kept.
  const PersistentDesktopUpdateState empty{};
  const std::string full_text = R"({
  "schema": "orvel-tavren-desktop-update-state.v1",
  "lastCheckedAt": "2025-01-02T03:04:05.5+00:00",
  "lastResult": "update-available",
  "lastKnownLatest": "3.0.97",
  "lastNotifiedVersion": "3.0.97"
})";
  // The schema must be present and a string, but its value is not checked, so another schema is
  // read as it stands. Null counts as absent and unknown keys are ignored. Duplicate keys, wrong
  // types, a byte-order mark, bad UTF-8 and trailing text reject the whole file. The truncated
  // case loses its last three characters: the closing quote, the line feed and the brace. The
  // padded case exceeds 1 MiB.
  const struct {
    std::string name;
    std::string text;
    PersistentDesktopUpdateState expected;
  } cases[] = {
      {"as written", full_text, full},
      {"white space around", "\r\n" + full_text + "\n\n", full},
      {"another schema and nothing else", R"({"schema":"someone-else.v9"})", {"someone-else.v9", {}, {}, {}, {}}},
      {"nulls", R"({"schema":"s","lastCheckedAt":null,"lastResult":null})", {"s", {}, {}, {}, {}}},
      {"extra keys", R"({"schema":"s","lastResult":"current","later":{"x":[true]}})", {"s", {}, "current", {}, {}}},
      {"no schema", R"({"lastResult":"current"})", empty},
      {"schema null", R"({"schema":null})", empty},
      {"a key twice", R"({"schema":"s","lastResult":"current","lastResult":"failed"})", empty},
      {"a value of another type", R"({"schema":"s","lastKnownLatest":3})", empty},
      {"an array", R"(["orvel-tavren-desktop-update-state.v1",null,null,null,null])", empty},
      {"empty file", "", empty},
      {"truncated", full_text.substr(0, full_text.size() - 3), empty},
      {"trailing garbage", full_text + " {}", empty},
      {"byte-order mark", "\xEF\xBB\xBF" + full_text, empty},
      {"not UTF-8", "{\"schema\":\"\xE2\x82\"}", empty},
      {"hostile nesting", "{\"x\":" + std::string(100000, '['), empty},
      {"too large", R"({"schema":"s","pad":")" + std::string(1024 * 1024, 'x') + "\"}", empty},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    FakeApplication app;
    const auto path = desktop_update_state_path(app);
    EXPECT_EQ(path, app.app_data_dir() / "desktop-update-state.json");
    // The content is compared again after reading, so a rejected file is neither repaired nor
    // deleted.
    write_file(path, test.text);
    EXPECT_EQ(read_desktop_update_state(app), test.expected);
    EXPECT_EQ(read_file(path), test.text) << "reading changed the file";
  }
  FakeApplication fresh;
  EXPECT_EQ(read_desktop_update_state(fresh), empty) << "missing file";
}

TEST(DesktopUpdateState, WritesTwoSpaceJsonWithoutALineFeed) {
  FakeApplication app;
  PersistentDesktopUpdateState state{"", "2025-01-02T03:04:05.123+00:00", "current", std::nullopt, "3.0.95"};
  // The schema starts empty and is set by this separate step. Writing without it would store
  // whatever the field holds.
  stamp_desktop_update_state_schema(state);
  EXPECT_EQ(state.schema, "orvel-tavren-desktop-update-state.v1");
  write_desktop_update_state(app, state);
  // The whole text is compared, which fixes the indent, the key order, the explicit null and the
  // absence of a final line feed.
  EXPECT_EQ(read_file(desktop_update_state_path(app)), R"({
  "schema": "orvel-tavren-desktop-update-state.v1",
  "lastCheckedAt": "2025-01-02T03:04:05.123+00:00",
  "lastResult": "current",
  "lastKnownLatest": null,
  "lastNotifiedVersion": "3.0.95"
})");
  EXPECT_EQ(read_desktop_update_state(app), state);
  // No temporary file may remain beside the state file after a successful write.
  EXPECT_TRUE(testing::temp_files_in(app.app_data_dir()).empty());
}

TEST(DesktopUpdateState, ExtraKeysAreReadAndLostAtTheNextWrite) {
  FakeApplication app;
  // The struct has no place for "mine", so the key is dropped while reading and cannot come back
  // at the next write.
  write_file(desktop_update_state_path(app), R"({"schema":"s","lastResult":"failed","mine":1})");
  auto state = read_desktop_update_state(app);
  EXPECT_EQ(state.last_result, "failed");
  stamp_desktop_update_state_schema(state);
  write_desktop_update_state(app, state);
  EXPECT_EQ(read_file(desktop_update_state_path(app)).find("mine"), std::string::npos);
}

TEST(DesktopUpdateState, AFailedWriteKeepsTheOldFileAndIsNotReported) {
  FakeApplication app;
  // A folder with content stands where the file should go, so the finished text cannot take its
  // place. The call returns nothing, and the test can only check that the folder is intact.
  std::filesystem::create_directories(app.app_data_dir() / "desktop-update-state.json" / "inside");
  write_desktop_update_state(app, {"", {}, "current", {}, {}});
  EXPECT_TRUE(std::filesystem::is_directory(app.app_data_dir() / "desktop-update-state.json" / "inside"));

  TempDir dir;
  write_file(dir / "blocker", "x");
  // The lower-level function does report failure. Here the parent of the target is a regular file,
  // so nothing can be created beneath it.
  EXPECT_FALSE(write_desktop_update_state_file(dir / "blocker" / "desktop-update-state.json", {}));
  EXPECT_EQ(read_file(dir / "blocker"), "x");
}

TEST(DesktopUpdateState, WithoutAnAppDataDirectoryTheFileIsInTheCurrentDirectory) {
  TempDir dir;
  // The current directory belongs to the whole process. It is saved here and restored before the
  // checks and before the temporary directory is removed, so that other tests are not affected.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  FakeApplication app;
  // Without this folder the state path becomes relative, and the current directory decides where
  // the file lands.
  app.remove_roaming_folder();
  EXPECT_EQ(desktop_update_state_path(app), std::filesystem::path(".") / "desktop-update-state.json");
  write_desktop_update_state(app, {"", {}, "failed", {}, {}});
  const auto state = read_desktop_update_state(app);
  std::filesystem::current_path(previous);
  EXPECT_EQ(state.last_result, "failed");
  EXPECT_TRUE(std::filesystem::exists(dir / "desktop-update-state.json"));
}

// ---------------------------------------------------------------------------------------------

TEST(UpdateCoordinator, CoreUpdateGate) {
  // A ready update holds back only background runs. An active install stops both kinds, but a
  // background run is merely skipped, while an explicit one gets a reason it can show. With both
  // flags set, the install decides.
  const struct {
    std::string name;
    bool explicit_run;
    bool update_ready;
    bool install_active;
    std::optional<CoreUpdateRefusal> refusal;  // none: admitted
  } cases[] = {
      {"background, nothing pending", false, false, false, std::nullopt},
      {"explicit, nothing pending", true, false, false, std::nullopt},
      {"background while an update is ready", false, true, false, CoreUpdateRefusal::skipped},
      {"explicit while an update is ready", true, true, false, std::nullopt},
      {"background while installing", false, false, true, CoreUpdateRefusal::skipped},
      {"explicit while installing", true, false, true, CoreUpdateRefusal::desktop_install_active},
      {"explicit while ready and installing", true, true, true, CoreUpdateRefusal::desktop_install_active},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    UpdateCoordinator coordinator;
    coordinator.set_desktop_update_ready(test.update_ready);
    if (test.install_active) {
      ASSERT_TRUE(coordinator.try_claim_desktop_install());
    }
    {
      // A successful result holds the run's place in the count. The inner block exists to end its
      // lifetime, so that the check after it sees the count fall from 1 to 0.
      auto admitted = coordinator.admit_core_update(test.explicit_run);
      if (test.refusal) {
        ASSERT_FALSE(admitted);
        EXPECT_EQ(admitted.error(), *test.refusal);
        EXPECT_EQ(coordinator.core_updates_in_flight(), 0u);
      } else {
        ASSERT_TRUE(admitted);
        EXPECT_EQ(coordinator.core_updates_in_flight(), 1u);
      }
    }
    EXPECT_EQ(coordinator.core_updates_in_flight(), 0u) << "the run's end is counted";
  }
}

TEST(UpdateCoordinator, InstallClaimWaitsForCoreRunsAndExcludesASecondInstall) {
  UpdateCoordinator coordinator;
  {
    auto first = coordinator.admit_core_update(true);
    auto second = coordinator.admit_core_update(false);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(coordinator.core_updates_in_flight(), 2u);
    // Two admitted runs are still alive, one explicit and one background, and either of them is
    // enough to block the install.
    EXPECT_FALSE(coordinator.try_claim_desktop_install());
    // After the move, both the old and the new handle are destroyed at the end of the block. Only
    // one of them may lower the count, so two runs bring it from 2 to exactly 0.
    auto moved = std::move(*first);
  }
  EXPECT_EQ(coordinator.core_updates_in_flight(), 0u) << "a moved run is counted once";
  EXPECT_TRUE(coordinator.try_claim_desktop_install());
  EXPECT_FALSE(coordinator.try_claim_desktop_install());
  coordinator.release_desktop_install();
  // Releasing leaves no trace of the install, and the claim can be taken again.
  EXPECT_EQ(coordinator.flags(), (UpdateCoordinatorFlags{0, false, false}));
  EXPECT_TRUE(coordinator.try_claim_desktop_install());
}

TEST(UpdateCoordinator, CoreRunsAndInstallsNeverOverlap) {
  UpdateCoordinator coordinator;
  std::atomic<bool> done = false;
  std::atomic<int> overlaps = 0;
  std::atomic<int> installs = 0;
  std::atomic<int> runs = 0;
  std::vector<std::thread> threads;
  // Three threads keep starting Core runs while a fourth tries to claim the install. Each side
  // looks for the other only while holding its own place, so a nonzero overlap count means the
  // exclusion failed.
  for (int index = 0; index < 3; ++index) {
    threads.emplace_back([&] {
      while (!done) {
        // The admitted run lives until the end of this if statement, so the flags are read while
        // it still counts as in flight.
        if (auto run = coordinator.admit_core_update(true)) {
          ++runs;
          if (coordinator.flags().desktop_install_active) ++overlaps;
        }
        std::this_thread::yield();
      }
    });
  }
  threads.emplace_back([&] {
    // Aims for 200 installs. The cap on attempts ends the loop even if the Core runs hardly leave
    // a gap, since a claim fails whenever a run is in flight.
    for (long attempt = 0; attempt < 10'000'000 && installs < 200; ++attempt) {
      if (!coordinator.try_claim_desktop_install()) continue;
      ++installs;
      if (coordinator.core_updates_in_flight() != 0) ++overlaps;
      coordinator.release_desktop_install();
    }
    // Lets the three run threads leave their loops; without it the joins below would not return.
    done = true;
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Zero overlaps would prove nothing if one side had never got a turn, so both must have
  // succeeded at least once.
  EXPECT_GT(runs.load(), 0);
  EXPECT_GT(installs.load(), 0);
  EXPECT_EQ(coordinator.core_updates_in_flight(), 0u);
}

}  // namespace
}  // namespace tavren
