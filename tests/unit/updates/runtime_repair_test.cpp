// The repair to the verified bundled Core: what happens to the pointer and its backup (links not
// followed), the daemon stop, the bundled bootstrap and its failures, and the promotion after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "core/core_executable.h"
#include "support/fake_application.h"
#include "support/fake_core.h"
#include "support/scoped_environment.h"
#include "support/file_bytes.h"
#include "support/signed_bundle.h"
#include "updates/core_update/managed.h"
#include "updates/core_update/runtime_repair.h"
#include "updates/core_update/support.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeCoreCommand;
using testing::FakeCoreReply;

// Reads the startup log one JSON object per line, in file order. A log that was never written
// gives an empty vector, because the first getline fails on the unopened stream, and the tests
// that expect no event rely on this. A line that is not valid JSON throws from parse and fails the
// calling test.
std::vector<nlohmann::json> log_events(const testing::FakeApplication& app) {
  std::vector<nlohmann::json> events;
  std::ifstream in(app.app_data_dir() / "logs" / "desktop-startup.jsonl");
  for (std::string line; std::getline(in, line);) events.push_back(nlohmann::json::parse(line));
  return events;
}

// A repair against the fake Core laid out as the signed bundled Core, with a managed runtime of
// the test's making.
class RuntimeRepairTest : public ::testing::Test {
 protected:
  // The fake's folder sits beside the application data directory, so a test can delete the runtime
  // folder without touching it. Both initialisers read members declared earlier: fake_ takes its
  // path from app_, and environment_ takes fake_.
  RuntimeRepairTest() : fake_(app_.app_data_dir().parent_path() / "fake"), environment_(fake_, false) {
    fake_.dashboard(41234);
    // The cached path is reached through free functions and outlives a fixture, so it is cleared
    // here and again in the destructor. Otherwise one test's managed Core would be the starting
    // state of the next.
    set_cached_managed_core_path(std::nullopt);
    settings_.bootstrap_budget = 20s;
    // The inputs are built when this callback runs, not here, so they reflect the bundle as it
    // stands then. A test can also swap the callback before starting the repair.
    settings_.promotion_inputs = [this] { return inputs(); };
    settings_.promotion_deadline = 60s;
    settings_.status = [this](std::string_view word) { status_words_.emplace_back(word); };
  }
  ~RuntimeRepairTest() override { set_cached_managed_core_path(std::nullopt); }

  // Verifier and digest come from the same signed bundle, so an unmodified promotion can succeed.
  // The reviewed version is given as text and in parsed form, and the two must agree. The text is
  // also the folder name the tests look for, versions/3.0.193.
  BundledPromotionInputs inputs() const {
    BundledPromotionInputs inputs;
    inputs.verify_bundled = bundle_.verifier();
    inputs.expected_digest = bundle_.digest();
    inputs.reviewed_version = ReviewedCoreVersion{"3.0.193", parse_core_version("3.0.193").value()};
    inputs.commit_build_text = "7c3e91a04b5d28f6e0a9c1d7b4f3e2a8d6c5b0f1";
    return inputs;
  }
  // A managed Core that works (a copy of the fake Core), outside the runtime folder.
  fs::path previous_managed_core() const {
    const fs::path previous = app_.app_data_dir() / "previous-managed";
    fs::create_directories(previous.parent_path());
    // The table test calls this once per row, so the copy from the row before must be overwritten
    // rather than raise an error.
    fs::copy_file(bundle_.core_path(), previous, fs::copy_options::overwrite_existing);
    fs::permissions(previous, fs::perms::owner_all);
    return previous;
  }
  fs::path root() const { return app_.app_data_dir() / "core"; }
  fs::path pointer() const { return root() / "current.json"; }
  fs::path backup() const { return root() / "current.before-desktop-repair.json"; }

  // Declaration order is construction order: app_ and bundle_ must exist before fake_, and fake_
  // before environment_. Moving a member up can hand a constructor an object that does not exist
  // yet.
  testing::FakeApplication app_;
  testing::SignedBundle bundle_;
  testing::FakeCore fake_;
  testing::ScopedFakeCoreEnvironment environment_;
  RepairSettings settings_;
  // Collects the words of each repair run in one test and is not cleared between runs, so a count
  // covers them all.
  std::vector<std::string> status_words_;
};

// Each row rebuilds the runtime folder, lays out the pointer and backup, runs one repair, and
// checks either the error path or the success path. The fixture is shared by all rows, so the
// fake's invocation list and the status words keep growing, while the folder, the cached path and
// the bootstrap reply are set afresh.
TEST_F(RuntimeRepairTest, ThePointerAndItsBackupEndAsTheBootstrapDecides) {
  enum class Layout { no_pointer, pointer, pointer_and_backup, backup_directory, pointer_directory, pointer_link };
  struct Case {
    const char* name;
    Layout layout;
    bool bootstrap_ok;
    // No value means the repair must succeed. backup_made is compared only on that path, so its
    // false in the failing rows asserts nothing.
    std::optional<RuntimeRepairErrorKind> error;
    bool backup_made;
  };
  const Case cases[] = {
      {"no pointer, good bootstrap", Layout::no_pointer, true, std::nullopt, false},
      {"no pointer, failing bootstrap", Layout::no_pointer, false, RuntimeRepairErrorKind::bootstrap_failed, false},
      {"pointer, good bootstrap", Layout::pointer, true, std::nullopt, true},
      {"pointer, failing bootstrap", Layout::pointer, false, RuntimeRepairErrorKind::bootstrap_failed, false},
      {"old backup, good bootstrap", Layout::pointer_and_backup, true, std::nullopt, true},
      {"backup is a folder", Layout::backup_directory, true, RuntimeRepairErrorKind::state_unavailable, false},
      {"pointer is a folder", Layout::pointer_directory, true, RuntimeRepairErrorKind::state_unavailable, false},
      {"pointer is a link", Layout::pointer_link, true, std::nullopt, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // remove_all deletes a symbolic link itself and does not follow it, so the link's target
    // outside this folder survives the row.
    fs::remove_all(root());
    fs::create_directories(root());
    const std::string old_pointer = R"({"schema": "old"})";
    const fs::path link_target = app_.app_data_dir() / "elsewhere.json";
    switch (test.layout) {
      case Layout::no_pointer: break;
      case Layout::pointer: testing::write_file_bytes(pointer(), old_pointer); break;
      case Layout::pointer_and_backup:
        testing::write_file_bytes(pointer(), old_pointer);
        // The text differs from old_pointer on purpose: the later byte comparison then shows that
        // the older backup was replaced, not kept.
        testing::write_file_bytes(backup(), "older");
        break;
      case Layout::backup_directory:
        testing::write_file_bytes(pointer(), old_pointer);
        // A folder in the backup's place means the pointer file cannot be renamed onto it. The
        // bootstrap is set to succeed in this row, so the expected state_unavailable can come only
        // from the layout.
        fs::create_directories(backup());
        break;
      case Layout::pointer_directory: fs::create_directories(pointer()); break;
      case Layout::pointer_link:
        testing::write_file_bytes(link_target, old_pointer);
        fs::create_symlink(link_target, pointer());
        break;
    }
    // The previous Core has to be one that runs, because a cached managed Core that cannot stop
    // the daemon ends the repair early. Its path also differs from both the bundled and the
    // promoted one, so a restored cache can be told from a replaced one.
    const fs::path previous_managed = previous_managed_core();
    set_cached_managed_core_path(previous_managed);
    fake_.reply(FakeCoreCommand::bootstrap, test.bootstrap_ok ? FakeCoreReply() : FakeCoreReply().exit_code(1));
    // Invocations pile up across rows, so the folder rows compare against this count instead of
    // expecting none.
    const auto bootstraps_before = fake_.invocations(FakeCoreCommand::bootstrap).size();

    auto repaired = repair_to_bundled(app_, bundle_.core_path(), settings_);

    if (test.error) {
      ASSERT_FALSE(repaired);
      EXPECT_EQ(repaired.error(), *test.error);
      EXPECT_EQ(cached_managed_core_path(), previous_managed) << "the cached path is put back";
      // Both folder layouts are refused before the bootstrap starts, so the count must not have
      // moved.
      if (test.layout == Layout::backup_directory || test.layout == Layout::pointer_directory) {
        EXPECT_EQ(fake_.invocations(FakeCoreCommand::bootstrap).size(), bootstraps_before) << "no bootstrap";
      }
      if (test.layout == Layout::pointer) {
        EXPECT_EQ(testing::read_file_bytes(pointer()), old_pointer) << "the pointer is moved back";
      }
      // In the backup_directory row the folder made by the test is still there, so this check
      // would fail for the wrong reason. In the other failing rows a backup was either never made
      // or moved back.
      if (test.layout != Layout::backup_directory) {
        EXPECT_FALSE(fs::exists(backup()));
      }
      continue;
    }
    ASSERT_TRUE(repaired);
    EXPECT_EQ(repaired->backup_made, test.backup_made);
    EXPECT_TRUE(repaired->promoted);
    // The result names the Core that ran the bootstrap, which stays the bundled one even after a
    // promotion. Only the cached path moves on to the managed copy.
    EXPECT_EQ(repaired->executable, bundle_.core_path());
    EXPECT_FALSE(repaired->bootstrap.dashboard.session_url.value_or("").empty());
    // The promotion wrote a new pointer and set the cached path to the managed copy.
    EXPECT_TRUE(read_managed_core_pointer(pointer()).value().has_value());
    // canonical throws when the file does not exist, so this line also proves that the promoted
    // copy is on disk.
    EXPECT_EQ(cached_managed_core_path(), fs::canonical(root() / "versions" / "3.0.193" / "orvel-tavren"));
    if (test.backup_made) {
      if (test.layout == Layout::pointer_link) {
        // is_symlink looks at the entry itself, whereas reading the backup would follow the link
        // and give the same bytes for a plain copy.
        EXPECT_TRUE(fs::is_symlink(backup())) << "the link itself is set aside";
        EXPECT_EQ(testing::read_file_bytes(link_target), old_pointer) << "its target is untouched";
      } else {
        EXPECT_EQ(testing::read_file_bytes(backup()), old_pointer);
      }
    } else {
      EXPECT_FALSE(fs::exists(backup()));
    }
  }
  // Four of the eight rows expect no error, and each adds one word. A failing row that reported a
  // word would raise the total above four.
  EXPECT_EQ(status_words_.size(), 4u) << "\"bundled\" after each good repair";
}

// The reply takes 60 s against a budget of 1 s, so the repair must give up on its own. The test
// sees only the end state: the pointer is in its place with its old bytes, and no backup remains.
TEST_F(RuntimeRepairTest, ABootstrapPastItsBudgetIsTheTimeoutAndMovesNothing) {
  testing::write_file_bytes(pointer(), "pointer");
  fake_.reply(FakeCoreCommand::bootstrap, FakeCoreReply().delay(60s));
  settings_.bootstrap_budget = 1s;
  auto repaired = repair_to_bundled(app_, bundle_.core_path(), settings_);
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error(), RuntimeRepairErrorKind::bootstrap_timeout);
  EXPECT_EQ(testing::read_file_bytes(pointer()), "pointer");
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(RuntimeRepairTest, ADaemonThatCannotBeStoppedEndsTheRepairBeforeAnythingChanges) {
  testing::write_file_bytes(pointer(), "pointer");
  fake_.reply(FakeCoreCommand::daemon_stop, FakeCoreReply().exit_code(3));
  // With the bundled Core cached as the managed one, the stop request reaches the fake, which
  // answers with exit code 3.
  set_cached_managed_core_path(bundle_.core_path());
  auto repaired = repair_to_bundled(app_, bundle_.core_path(), settings_);
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error(), RuntimeRepairErrorKind::daemon_stop);
  EXPECT_EQ(testing::read_file_bytes(pointer()), "pointer");
  EXPECT_EQ(cached_managed_core_path(), bundle_.core_path());
  EXPECT_TRUE(fake_.invocations(FakeCoreCommand::bootstrap).empty());
}

TEST_F(RuntimeRepairTest, AManagedCoreThatCannotStopTheDaemonEndsTheRepairWithoutTryingTheBundledOne) {
  testing::write_file_bytes(pointer(), "pointer");
  const fs::path broken = root() / "versions" / "3.0.193" / "orvel-tavren";
  // This script exits with 9 whatever it is asked and records nothing with the fake. An empty
  // daemon_stop list below therefore means that the bundled Core was not asked in its place.
  testing::write_file_bytes(broken, "#!/bin/sh\nexit 9\n");
  fs::permissions(broken, fs::perms::owner_all);
  set_cached_managed_core_path(broken);
  auto repaired = repair_to_bundled(app_, bundle_.core_path(), settings_);
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error(), RuntimeRepairErrorKind::daemon_stop);
  EXPECT_TRUE(fake_.invocations(FakeCoreCommand::daemon_stop).empty()) << "the bundled Core was asked too";
  EXPECT_TRUE(fake_.invocations(FakeCoreCommand::bootstrap).empty());
  EXPECT_EQ(testing::read_file_bytes(pointer()), "pointer");
  EXPECT_EQ(cached_managed_core_path(), broken);
}

TEST_F(RuntimeRepairTest, AFailedPromotionLeavesTheBundledCoreInUseAndWritesNoEvent) {
  // Replaces the whole promotion step, so the failure arises without touching the disk. The
  // bootstrap has already succeeded by then, and the repair still counts as a success with
  // promoted false.
  settings_.promote = [](const CoreUpdatePaths&) -> CoreUpdateResult<ManagedInstall> {
    return std::unexpected(CoreUpdateError::with_detail(CoreUpdateErrorKind::staging_failed, "disk full"));
  };
  set_cached_managed_core_path(previous_managed_core());
  auto repaired = repair_to_bundled(app_, bundle_.core_path(), settings_);
  ASSERT_TRUE(repaired);
  EXPECT_FALSE(repaired->promoted);
  // Unlike after a failed repair, the earlier managed path is not put back: with no cached path
  // the bundled Core stays in use.
  EXPECT_EQ(cached_managed_core_path(), std::nullopt);
  EXPECT_TRUE(log_events(app_).empty());
}

TEST_F(RuntimeRepairTest, APromotionPastItsDeadlineLeavesTheBundledCoreInUseAndNoPointer) {
  testing::write_file_bytes(pointer(), "pointer");
  set_cached_managed_core_path(previous_managed_core());
  // Shared ownership, because the promotion can still be running after the repair has returned and
  // must be able to read the flag. It is atomic since the test and the promotion use it from
  // different threads.
  auto release = std::make_shared<std::atomic<bool>>(false);
  settings_.promotion_inputs = [this, release] {
    auto slow = inputs();
    // Held until released, or for 15 s (so that a repair that waits for it ends, and fails).
    slow.verify_bundled = [verify = slow.verify_bundled, release] {
      const auto until = std::chrono::steady_clock::now() + 15s;
      while (!release->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      return verify();
    };
    return slow;
  };
  // The three times must stay in this order: the 300 ms deadline, the 10 s limit checked below,
  // and the 15 s hold. A repair that waits for the promotion then takes 15 s and fails the check
  // instead of hanging.
  settings_.promotion_deadline = 300ms;

  const auto started = std::chrono::steady_clock::now();
  auto repaired = repair_to_bundled(app_, bundle_.core_path(), settings_);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the repair waited for the promotion";
  ASSERT_TRUE(repaired);
  EXPECT_FALSE(repaired->promoted);
  EXPECT_TRUE(repaired->backup_made);
  EXPECT_EQ(cached_managed_core_path(), std::nullopt) << "every Core command resolves to the bundled Core";
  EXPECT_TRUE(log_events(app_).empty());

  // The promotion let go stops at its next step: no pointer names anything, so the next start
  // promotes again.
  release->store(true);
  // A pointer written late would be missed if the check came at once, so the released promotion
  // gets time to go on.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(pointer()));
  EXPECT_EQ(testing::read_file_bytes(backup()), "pointer");
}

TEST_F(RuntimeRepairTest, TheOverrideAndAMissingBundledCoreRefuseTheRepair) {
  {
    // The variable is set only inside this block, so the second half runs without the override.
    testing::ScopedVariable override_core("ORVEL_TAVREN_DESKTOP_CORE", "");
    auto selected = select_bundled_core_for_repair(settings_.status, bundle_.verifier());
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error(), RuntimeRepairErrorKind::external_override);
    // The exact list shows that "started" is reported before the override is looked at.
    EXPECT_EQ(status_words_, (std::vector<std::string>{"started", "external-override"}));
  }
  // The bundled file is still there, but its signature no longer verifies. That is reported with
  // the same error as an absent Core.
  bundle_.sign_with_foreign_key();
  auto selected = select_bundled_core_for_repair(settings_.status, bundle_.verifier());
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error(), RuntimeRepairErrorKind::bundled_missing);
  EXPECT_EQ(runtime_repair_error_code(RuntimeRepairErrorKind::bundled_missing), "repair_bundled_missing");
}

}  // namespace
}  // namespace tavren
