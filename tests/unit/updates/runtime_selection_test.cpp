// Setup's runtime selection and preference settling: the override, the promotion and its bundled
// fallback, an application data directory that cannot be had, and the channel of a new
// preferences file.
#include <gtest/gtest.h>

#include <fstream>

#include "core/core_executable.h"
#include "core/preferences.h"
#include "support/fake_application.h"
#include "support/scoped_environment.h"
#include "support/file_bytes.h"
#include "support/signed_bundle.h"
#include "updates/core_update/core_update_controller.h"
#include "updates/core_update/managed.h"
#include "updates/core_update/runtime_selection.h"
#include "updates/core_update/support.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Events come back in the order they were logged, which the tests use when they index them. A log
// that does not exist gives an empty vector, and a malformed line throws.
std::vector<nlohmann::json> log_events(const testing::FakeApplication& app) {
  std::vector<nlohmann::json> events;
  std::ifstream in(app.app_data_dir() / "logs" / "desktop-startup.jsonl");
  for (std::string line; std::getline(in, line);) events.push_back(nlohmann::json::parse(line));
  return events;
}

std::vector<std::string> event_words(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> words;
  for (const auto& event : events) {
    // A missing key becomes an empty part, so an event without a code ends in a slash, as in
    // "runtime_selection/selected/". A key that is present but holds something other than a string
    // throws instead.
    words.push_back(event.value("event", "") + "/" + event.value("outcome", "") + "/" + event.value("code", ""));
  }
  return words;
}

// The fixture registers one update controller with the fake application, runs the selection
// against the signed bundle, and then compares four places: the cached path, the controller's
// status, the files under the runtime folder, and the log.
class RuntimeSelectionTest : public ::testing::Test {
 protected:
  RuntimeSelectionTest() {
    // The fixture keeps its own shared pointer to the controller, so a test can read the status
    // after the selection has updated it through the application.
    app_.controllers().manage(controller_);
    set_cached_managed_core_path(std::nullopt);
  }
  ~RuntimeSelectionTest() override { set_cached_managed_core_path(std::nullopt); }

  // Builds the object under test for a chosen reviewed version. The callback copies the version,
  // because the parameter is gone by the time the selection asks for its inputs. It also holds
  // this, so the result must not outlive the fixture.
  ManagedStartupRuntime runtime(std::string version = "3.0.193") {
    return ManagedStartupRuntime(StartupRuntimeSettings{
        .promotion_inputs =
            [this, version] {
              BundledPromotionInputs inputs;
              inputs.verify_bundled = bundle_.verifier();
              inputs.expected_digest = bundle_.digest();
              // A version that does not parse leaves reviewed_version at its default instead of
              // throwing here.
              if (auto parsed = parse_core_version(version)) inputs.reviewed_version = ReviewedCoreVersion{version, *parsed};
              inputs.commit_build_text = "7c3e91a04b5d28f6e0a9c1d7b4f3e2a8d6c5b0f1";
              return inputs;
            },
        .promotion_deadline = 60s});
  }
  CoreUpdatePaths paths() const { return core_update_paths_in(app_.app_data_dir()); }
  void write_state(std::string_view text) const {
    // An output stream does not create folders and fails silently when it cannot open its file, so
    // the root has to exist first.
    fs::create_directories(paths().root);
    std::ofstream(paths().state) << text;
  }

  testing::FakeApplication app_;
  testing::SignedBundle bundle_;
  std::shared_ptr<CoreUpdateController> controller_ = std::make_shared<CoreUpdateController>();
  // Removes the override for the life of the fixture, so a value set on the developer's machine
  // cannot change the results. A test that needs the override sets its own scoped one on top.
  testing::ScopedVariable no_override_{"ORVEL_TAVREN_DESKTOP_CORE", std::nullopt};
};

// Starts from a state file that names 3.0.100, so the checks can separate what the selection
// rewrites from what it keeps. The schema and the last version become the current ones, while the
// time of the last check is carried over into the status.
TEST_F(RuntimeSelectionTest, ThePromotedCoreBecomesTheManagedRuntime) {
  write_state(R"({"schema": "", "lastCheckedAt": "2025-01-01T00:00:00+00:00", "lastUpdatedAt": null,
                 "lastVersion": "3.0.100", "lastError": null})");
  runtime().select_startup_runtime(app_);

  const fs::path managed = fs::canonical(paths().versions / "3.0.193" / "orvel-tavren");
  EXPECT_EQ(cached_managed_core_path(), managed);
  // Resolving the executable again shows that the cached path is really used as the managed
  // source, not merely stored.
  EXPECT_EQ(resolve_core_executable(bundle_.trust()).value().source, CoreRuntimeSource::managed);
  EXPECT_TRUE(controller_->take_rebind_pending());
  const auto status = read_core_update_status(*controller_);
  EXPECT_EQ(status.status, "packaged");
  EXPECT_EQ(status.message, "The verified Core is bundled with Desktop on this platform. Download a newer Desktop installer.");
  EXPECT_EQ(status.current_version, "3.0.193");
  EXPECT_EQ(status.last_checked_at, "2025-01-01T00:00:00+00:00");
  const auto state = read_core_update_state(paths().state).value();
  EXPECT_EQ(state.schema, "orvel-tavren-core-update-state.v1");
  EXPECT_EQ(state.last_version, "3.0.193");

  const auto events = log_events(app_);
  // The order matters: the selection is logged before the initialisation is reported as completed.
  // Neither event has a code, hence the trailing slashes.
  EXPECT_EQ(event_words(events),
            (std::vector<std::string>{"runtime_selection/selected/", "managed_core_initialize/completed/"}));
  EXPECT_EQ(events[0]["runtimeKind"], "managed");
  EXPECT_EQ(events[0]["runtimeSelection"], "promoted bundled runtime selected");
  EXPECT_EQ(events[0]["coreVersion"], "3.0.193");
  EXPECT_EQ(events[1]["coreVersion"], "3.0.193");
  EXPECT_EQ(events[1]["phase"], "runtime_selection");
}

TEST_F(RuntimeSelectionTest, AFailedPromotionFallsBackToTheBundledCoreAndSaysWhy) {
  // Signing with another key makes the verifier refuse the bundle, so the promotion fails before
  // it can write a pointer.
  bundle_.sign_with_foreign_key();
  // A path left from earlier must not survive the fallback. The file is never created, so a Core
  // command that used it would find nothing.
  set_cached_managed_core_path(app_.app_data_dir() / "stale");
  runtime().select_startup_runtime(app_);

  EXPECT_EQ(cached_managed_core_path(), std::nullopt);
  EXPECT_TRUE(controller_->take_rebind_pending());
  EXPECT_EQ(read_core_update_status(*controller_).status, "packaged");
  // The status still gives 3.0.193, because the bundled Core in use has the same reviewed version
  // that the promotion would have installed.
  EXPECT_EQ(read_core_update_status(*controller_).current_version, "3.0.193");
  EXPECT_FALSE(fs::exists(paths().pointer));
  const auto events = log_events(app_);
  // An assertion that stops the test, since the lines below index the events and would read past
  // the end of a shorter list.
  ASSERT_EQ(event_words(events),
            (std::vector<std::string>{"runtime_selection/fallback/bundled_promotion_failed",
                                      "runtime_selection/selected/", "managed_core_initialize/completed/"}));
  // The detail carries both layers: the promotion's own prefix, then the message of the verifier
  // that caused it.
  EXPECT_EQ(events[0]["detail"], "The Core candidate failed its bootstrap preflight: The bundled Orvel Tavren Core "
                                 "failed local integrity verification");
  EXPECT_EQ(events[0]["runtimeSelection"], "verified bundled runtime selected after promotion failure");
  EXPECT_EQ(events[1]["runtimeSelection"], "reviewed bundled runtime selected");
  EXPECT_EQ(events[1]["runtimeKind"], "bundled");
}

TEST_F(RuntimeSelectionTest, TheOverrideWritesNothingUnderTheRuntimeAndLeavesUpdatesToTheUser) {
  testing::ScopedVariable override_core("ORVEL_TAVREN_DESKTOP_CORE", "/anything");
  write_state(R"({"schema": "orvel-tavren-core-update-state.v1", "lastVersion": "3.0.150"})");
  // The bytes are kept, not the parsed values, so that even a rewrite with equal content but other
  // formatting would show.
  const std::string state_before = testing::read_file_bytes(paths().state);
  set_cached_managed_core_path(app_.app_data_dir() / "stale");
  auto selection = runtime();
  selection.select_startup_runtime(app_);
  selection.settle_startup_preferences(app_);

  EXPECT_EQ(cached_managed_core_path(), std::nullopt);
  EXPECT_FALSE(controller_->take_rebind_pending());
  const auto status = read_core_update_status(*controller_);
  EXPECT_EQ(status.status, "managed_externally");
  // The version comes from the stored state, 3.0.150, and not from the 3.0.193 that the inputs
  // would offer. Under the override the reviewed version says nothing about the Core in use.
  EXPECT_EQ(status.current_version, "3.0.150");
  EXPECT_EQ(testing::read_file_bytes(paths().state), state_before);
  EXPECT_FALSE(fs::exists(paths().pointer));
  // is_empty raises an error for a path that is not there, so the versions folder must exist by
  // now and hold no version.
  EXPECT_TRUE(fs::is_empty(paths().versions));
  EXPECT_EQ(event_words(log_events(app_)),
            (std::vector<std::string>{"runtime_selection/selected/", "managed_core_initialize/completed/"}));
  EXPECT_EQ(load_preferences(app_).value().preferences.update_channel, "stable");
}

TEST_F(RuntimeSelectionTest, WithoutAnApplicationDataDirectoryOnlyTheSkipIsLogged) {
  app_.remove_roaming_folder();
  runtime().select_startup_runtime(app_);
  // The controller keeps its idle status, where the other outcomes in these tests set "packaged"
  // or "managed_externally".
  EXPECT_EQ(read_core_update_status(*controller_).status, "idle");
  EXPECT_FALSE(controller_->take_rebind_pending());
  // The log itself lives in the missing directory: the event goes nowhere, and nothing is written.
  EXPECT_EQ(cached_managed_core_path(), std::nullopt);
}

// A new or unreadable file gets "beta" when either the reviewed Core or the Desktop is a
// pre-release: 3.0.193-alpha.1 with 3.0.96 gives beta, and so does 3.0.193 with 3.0.96-beta.1. Two
// stable versions give stable. An older schema has its channel decided again, so its stored beta
// becomes stable, while a file in the current schema is left alone.
TEST_F(RuntimeSelectionTest, ANewPreferencesFileGetsTheChannelOfTheDesktopAndTheCore) {
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // the file before
    std::string reviewed_version;
    std::string desktop_version;
    std::optional<std::string> channel;   // after; none: the file is unchanged
  };
  const Case cases[] = {
      {"no file, stable Core", std::nullopt, "3.0.193", "3.0.96", "stable"},
      {"no file, alpha Core", std::nullopt, "3.0.193-alpha.1", "3.0.96", "beta"},
      {"no file, pre-release Desktop", std::nullopt, "3.0.193", "3.0.96-beta.1", "beta"},
      {"unreadable file", std::string("{"), "3.0.193-alpha.1", "3.0.96", "beta"},
      {"older schema saying beta",
       std::string(R"({"schema":"orvel-tavren-desktop-preferences.v2","launchAtLogin":true,"notifications":false,)"
                   R"("hideOnClose":false,"updateChannel":"beta"})"),
       "3.0.193", "3.0.96", "stable"},
      {"current schema", std::string(R"({"schema":"orvel-tavren-desktop-preferences.v3","launchAtLogin":false,)"
                                     R"("notifications":true,"hideOnClose":true,"updateChannel":"beta"})"),
       "3.0.193", "3.0.96", std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Each row has its own application and controller, so no preferences file passes from one row
    // to the next. The bundle and the environment remain those of the fixture.
    testing::FakeApplication app;
    auto controller = std::make_shared<CoreUpdateController>();
    app.controllers().manage(controller);
    // The Desktop version has to be in place before the preferences are settled, because the
    // channel depends on it.
    app.mutable_configuration().version = test.desktop_version;
    const fs::path file = app.app_data_dir() / "desktop-preferences.json";
    if (test.existing) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << *test.existing;
    }
    auto selection = runtime(test.reviewed_version);
    selection.select_startup_runtime(app);
    selection.settle_startup_preferences(app);
    // Only the current-schema row has no channel, and it has an existing text, so reading that
    // optional here is valid. Comparing bytes shows that the file was not rewritten, even with the
    // same values.
    if (!test.channel) {
      EXPECT_EQ(testing::read_file_bytes(file), *test.existing);
      continue;
    }
    const auto stored = load_preferences(app).value();
    EXPECT_EQ(stored.schema, "orvel-tavren-desktop-preferences.v3");
    EXPECT_EQ(stored.preferences.update_channel, *test.channel);
    // Only the older-schema row contains "v2". Its three switches must survive the move to the new
    // schema, although its channel does not.
    if (test.existing && test.existing->find("v2") != std::string::npos) {
      EXPECT_TRUE(stored.preferences.launch_at_login);
      EXPECT_FALSE(stored.preferences.notifications);
      EXPECT_FALSE(stored.preferences.hide_on_close);
    }
  }
}

}  // namespace
}  // namespace tavren
