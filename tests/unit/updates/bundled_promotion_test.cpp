// The promotion of the bundled Core into the managed runtime: the version folder, the partial-file
// copy and its checks, the pointer and the launcher shim (run for real with sh), the daemon stop,
// and the bound on the whole promotion.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "support/fake_core.h"
#include "support/file_bytes.h"
#include "support/signed_bundle.h"
#include "support/temp_dir.h"
#include "unit/platform/process_test_support.h"
#include "updates/core_update/managed.h"
#include "updates/core_update/promotion.h"
#include "updates/core_update/support.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SignedBundle;
using testing::TempDir;

// Both commits have the full 40 hex digits but differ, so an assertion on the pointer or on
// reviewed_core_commit shows which source supplied the value: the build text or the manifest.
constexpr std::string_view reviewed_commit = "7c3e91a04b5d28f6e0a9c1d7b4f3e2a8d6c5b0f1";
constexpr std::string_view manifest_commit = "0123456789abcdef0123456789abcdef01234567";

// Every input here is valid, so a test can spoil one field and know what caused the outcome. The
// argument sets only the version text; the parsed version stays 3.0.193. The clock is fixed so
// that the pointer's installed_at can be compared as an exact string.
BundledPromotionInputs inputs_for(const SignedBundle& bundle, std::string version = "3.0.193") {
  BundledPromotionInputs inputs;
  inputs.verify_bundled = bundle.verifier();
  inputs.expected_digest = bundle.digest();
  inputs.reviewed_version = ReviewedCoreVersion{version, parse_core_version("3.0.193").value()};
  inputs.commit_build_text = std::string(reviewed_commit);
  inputs.manifest_text = R"({"coreCommit": ")" + std::string(manifest_commit) + R"("})";
  // 2025-01-02T03:04:05.120Z
  inputs.now = [] { return std::chrono::system_clock::time_point(1735787045120ms); };
  return inputs;
}

// The app data folder is declared before the paths because they are computed from it during
// construction. The two path helpers spell out the expected layout themselves instead of asking
// the promotion for it, so a change of layout fails these tests.
struct Runtime {
  TempDir app_data;
  CoreUpdatePaths paths = core_update_paths_in(app_data.path());
  fs::path executable(std::string_view version = "3.0.193") const {
    return paths.root / "versions" / std::string(version) / "orvel-tavren";
  }
  fs::path shim() const { return paths.root / "current-orvel-tavren"; }
};

TEST(BundledPromotion, AFreshPromotionLaysOutTheVersionFolderThePointerAndTheShim) {
  SignedBundle bundle;
  Runtime runtime;
  auto installed = install_bundled_as_managed(runtime.paths, inputs_for(bundle));
  ASSERT_TRUE(installed) << core_update_error_message(installed.error());
  EXPECT_EQ(installed->version, "3.0.193");
  // The reported path must equal the canonical form, with symbolic links resolved, which matters
  // where the temporary folder is itself reached through a link.
  EXPECT_EQ(installed->path, fs::canonical(runtime.executable()));
  EXPECT_EQ(testing::read_file_bytes(runtime.executable()), testing::read_file_bytes(bundle.core_path()));
  EXPECT_EQ(::access(runtime.executable().c_str(), X_OK), 0) << "the copy must be executable";

  auto pointer = read_managed_core_pointer(runtime.paths.pointer);
  // Two things are checked in turn: the read succeeded, and it found a pointer. A missing pointer
  // is a successful read of an empty optional, so testing the result alone would let the
  // dereferences below hit nothing.
  ASSERT_TRUE(pointer && *pointer);
  EXPECT_EQ((*pointer)->version, "3.0.193");
  // Both commit sources are filled in, so this also shows that the build text wins over the
  // manifest.
  EXPECT_EQ((*pointer)->source_commit, reviewed_commit);
  EXPECT_EQ((*pointer)->relative_path, "versions/3.0.193/orvel-tavren");
  EXPECT_EQ((*pointer)->sha256, bundle.digest());
  EXPECT_EQ((*pointer)->installed_at, "2025-01-02T03:04:05.120+00:00");

  // The shim's bytes are those of the reviewed script, tests/unit/updates/data.
  EXPECT_EQ(testing::read_file_bytes(runtime.shim()),
            testing::read_file_bytes(fs::path(TAVREN_UPDATES_TEST_DATA) / "current-orvel-tavren.golden"));
  struct stat shim_status {};
  ASSERT_EQ(::stat(runtime.shim().c_str(), &shim_status), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions alone.
  EXPECT_EQ(shim_status.st_mode & 0777, 0755u);
  // Nothing of the staging is left behind.
  for (const auto& entry : fs::recursive_directory_iterator(runtime.paths.root)) {
    EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

// Promotes twice into the same runtime. The second run has a later clock and finds a spoiled shim,
// so a rewritten pointer and shim can be told apart from ones left over from the first run.
TEST(BundledPromotion, AVerifiedCopyStaysWhileThePointerAndShimAreRewritten) {
  SignedBundle bundle;
  Runtime runtime;
  ASSERT_TRUE(install_bundled_as_managed(runtime.paths, inputs_for(bundle)));
  struct stat before {};
  ASSERT_EQ(::stat(runtime.executable().c_str(), &before), 0);
  testing::write_file_bytes(runtime.shim(), "stale shim");

  auto inputs = inputs_for(bundle);
  // This is 880 ms after the first promotion and falls on a whole second, so the expected text
  // below has no fraction: 03:04:06 rather than 03:04:05.120.
  inputs.now = [] { return std::chrono::system_clock::time_point(1735787046000ms); };
  ASSERT_TRUE(install_bundled_as_managed(runtime.paths, inputs));
  struct stat after {};
  ASSERT_EQ(::stat(runtime.executable().c_str(), &after), 0);
  // A new file staged beside the old one and moved over it would bring its own inode number, so an
  // equal number shows that the first copy is still in place.
  EXPECT_EQ(before.st_ino, after.st_ino) << "a verified copy is not copied again";
  EXPECT_EQ(read_managed_core_pointer(runtime.paths.pointer).value()->installed_at, "2025-01-02T03:04:06+00:00");
  EXPECT_EQ(testing::read_file_bytes(runtime.shim()), launcher_shim_text());
}

TEST(BundledPromotion, ABrokenCopyInTheVersionFolderIsReplacedThroughThePartialFile) {
  SignedBundle bundle;
  Runtime runtime;
  const std::string original = testing::read_file_bytes(bundle.core_path());
  // Half of the real bytes stand at the destination before the promotion, so the mere presence of
  // a file there must not count as a finished copy.
  testing::write_file_bytes(runtime.executable(), original.substr(0, original.size() / 2));  // truncated
  ASSERT_TRUE(install_bundled_as_managed(runtime.paths, inputs_for(bundle)));
  EXPECT_EQ(testing::read_file_bytes(runtime.executable()), original);
}

TEST(BundledPromotion, ABundledFileThatDiffersFromTheBuildDigestReplacesNothing) {
  SignedBundle bundle;
  Runtime runtime;
  testing::write_file_bytes(runtime.executable(), "kept");
  auto inputs = inputs_for(bundle);
  // The verification passes (the verifier is the bundle's), but the file changed afterwards.
  inputs.expected_digest = std::string(64, 'a');
  // The digest of 64 letters has the right length but does not match the bundled bytes. The
  // failure must come before anything is replaced: the old file keeps its content and no pointer
  // appears.
  auto installed = install_bundled_as_managed(runtime.paths, inputs);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind, CoreUpdateErrorKind::integrity_failed);
  EXPECT_EQ(testing::read_file_bytes(runtime.executable()), "kept");
  EXPECT_FALSE(fs::exists(runtime.paths.pointer));
}

TEST(BundledPromotion, ACopyThatDoesNotVerifyNeverReplacesTheDestination) {
  SignedBundle bundle;
  TempDir folder;
  const fs::path destination = folder.path() / "versions" / "3.0.193" / "orvel-tavren";
  testing::write_file_bytes(destination, "previous");
  // Calls the copy step directly, without the promotion around it. The source is readable and the
  // destination already holds a file, so the wrong digest is the one reason to fail, and the old
  // bytes must survive it.
  auto copied = copy_verified_core(bundle.core_path(), destination, std::string(64, 'b'));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind, CoreUpdateErrorKind::integrity_failed);
  EXPECT_EQ(testing::read_file_bytes(destination), "previous");
}

TEST(BundledPromotion, EachRefusalOfTheInputsHasItsOwnError) {
  // Each case starts from valid inputs and applies one change, either to the inputs or to the
  // bundle on disk. Kind and detail are both compared, because several refusals share the kind
  // invalid_manifest and differ only in their text.
  struct Case {
    const char* name;
    std::function<void(BundledPromotionInputs&, const SignedBundle&)> change;
    CoreUpdateErrorKind kind;
    std::string detail;
  };
  const Case cases[] = {
      {"bundled Core signed by another key",
       [](BundledPromotionInputs&, const SignedBundle& bundle) { bundle.sign_with_foreign_key(); },
       CoreUpdateErrorKind::preflight_failed, "The bundled Orvel Tavren Core failed local integrity verification"},
      {"no reviewed version", [](BundledPromotionInputs& in, const SignedBundle&) { in.reviewed_version.reset(); },
       CoreUpdateErrorKind::invalid_manifest, "reviewed bundled Core version is unavailable"},
      {"version of 81 bytes",
       [](BundledPromotionInputs& in, const SignedBundle&) { in.reviewed_version->text = std::string(81, '1'); },
       CoreUpdateErrorKind::invalid_manifest, "unsafe version component"},
      {"version with a slash",
       [](BundledPromotionInputs& in, const SignedBundle&) { in.reviewed_version->text = "3.0/193"; },
       CoreUpdateErrorKind::invalid_manifest, "unsafe version component"},
      {"version with a space",
       [](BundledPromotionInputs& in, const SignedBundle&) { in.reviewed_version->text = "3.0 193"; },
       CoreUpdateErrorKind::invalid_manifest, "unsafe version component"},
      {"version with a build part",
       [](BundledPromotionInputs& in, const SignedBundle&) { in.reviewed_version->text = "3.0.193+local"; },
       CoreUpdateErrorKind::invalid_manifest, "unsafe version component"},
      {"version \"..\"", [](BundledPromotionInputs& in, const SignedBundle&) { in.reviewed_version->text = ".."; },
       CoreUpdateErrorKind::invalid_manifest, "unsafe version component"},
      {"version \".\"", [](BundledPromotionInputs& in, const SignedBundle&) { in.reviewed_version->text = "."; },
       CoreUpdateErrorKind::invalid_manifest, "unsafe version component"},
      {"no commit anywhere",
       [](BundledPromotionInputs& in, const SignedBundle&) {
         // Both sources have to be spoiled, since a valid manifest commit would stand in for a bad
         // build text. The manifest value is hexadecimal but has 4 digits instead of 40.
         in.commit_build_text = "not a commit";
         in.manifest_text = R"({"coreCommit": "0123"})";
       },
       CoreUpdateErrorKind::invalid_manifest, "reviewed bundled Core commit is unavailable"},
  };
  for (const auto& test : cases) {
    // A new bundle and runtime for each case keep a change such as the foreign signature, which is
    // made to the bundle itself, from reaching the next case.
    SignedBundle bundle;
    Runtime runtime;
    auto inputs = inputs_for(bundle);
    test.change(inputs, bundle);
    auto installed = install_bundled_as_managed(runtime.paths, inputs);
    ASSERT_FALSE(installed) << test.name;
    EXPECT_EQ(installed.error().kind, test.kind) << test.name;
    EXPECT_EQ(installed.error().detail, test.detail) << test.name;
    EXPECT_FALSE(fs::exists(runtime.paths.pointer)) << test.name;
    // The absent versions folder shows that the refusal comes before the promotion creates any of
    // its layout, not merely before the pointer is written.
    EXPECT_FALSE(fs::exists(runtime.paths.versions)) << test.name;
  }
}

TEST(BundledPromotion, TheCommitComesFromTheBuildTextElseFromTheManifest) {
  const std::string manifest = R"({"coreCommit": ")" + std::string(manifest_commit) + R"("})";
  // White space around the build text is dropped before the commit is judged. On the next line the
  // same commit cut to 39 digits no longer counts, and the manifest's commit is used instead.
  EXPECT_EQ(reviewed_core_commit(std::string(" ") + std::string(reviewed_commit) + "\n", manifest), reviewed_commit);
  EXPECT_EQ(reviewed_core_commit(std::string(reviewed_commit).substr(0, 39), manifest), manifest_commit);
  EXPECT_EQ(reviewed_core_commit("", manifest), manifest_commit);
  // JSON of the wrong shape, an array here and a number as the commit on the next line, ends in no
  // commit instead of an exception.
  EXPECT_EQ(reviewed_core_commit("", "[]"), std::nullopt);
  EXPECT_EQ(reviewed_core_commit("", R"({"coreCommit": 7})"), std::nullopt);
}

TEST(BundledPromotion, TheDigestCheckIgnoresCaseAndReportsAnUnreadableFile) {
  TempDir folder;
  testing::write_file_bytes(folder.path() / "core", "abc");
  // This is the SHA-256 of the three bytes written above, in upper case to show that the
  // comparison ignores case.
  const std::string digest = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  EXPECT_TRUE(verify_file_digest(folder.path() / "core", digest));
  EXPECT_EQ(verify_file_digest(folder.path() / "core", std::string(64, '0')).error().kind,
            CoreUpdateErrorKind::integrity_failed);
  // A file that cannot be read is staging_failed, while one that was read and did not match is
  // integrity_failed. A folder, as on the next line, counts as unreadable too.
  EXPECT_EQ(verify_file_digest(folder.path() / "missing", digest).error().kind, CoreUpdateErrorKind::staging_failed);
  EXPECT_EQ(verify_file_digest(folder.path(), digest).error().kind, CoreUpdateErrorKind::staging_failed);
}

TEST(BundledPromotion, APromotionThatOutrunsItsDeadlineStopsAndWritesNoPointer) {
  SignedBundle bundle;
  Runtime runtime;
  auto inputs = inputs_for(bundle);
  // The flag is shared and captured by value because the worker goes on running after the call has
  // returned and may still read it then.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // The original verifier is copied out first. The replacement calls it, and going through
  // inputs.verify_bundled instead would call the replacement itself.
  auto verify = inputs.verify_bundled;
  inputs.verify_bundled = [verify, release] {
    while (!release->load()) std::this_thread::sleep_for(10ms);
    return verify();
  };
  const auto started = std::chrono::steady_clock::now();
  auto installed = install_bundled_as_managed_within(runtime.paths, inputs, 200ms);
  // The limit is far above the 200 ms deadline so that a slow machine does not fail the test. It
  // only has to show that the call did not wait for the blocked worker.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind, CoreUpdateErrorKind::staging_failed);
  EXPECT_EQ(installed.error().detail, "the bundled Core promotion did not finish within 200 ms");

  // The worker, let go, stops at its next step and never writes the pointer.
  release->store(true);
  // The absence of a write cannot be waited for, so the worker gets a fixed time in which a wrong
  // write would show up.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(runtime.paths.pointer));

  // Within its deadline the same promotion succeeds.
  EXPECT_TRUE(install_bundled_as_managed_within(runtime.paths, inputs_for(bundle), 60s));
  EXPECT_TRUE(fs::exists(runtime.paths.pointer));
}

TEST(BundledPromotion, APromotionThatEndsAfterItsDeadlineWritesNothing) {
  SignedBundle bundle;
  Runtime runtime;
  // The version folder holds its verified copy already, so the worker gets to the pointer quickly.
  ASSERT_TRUE(install_bundled_as_managed(runtime.paths, inputs_for(bundle)));
  // With the pointer and the shim gone, either of them present at the end can only have come from
  // the late worker.
  fs::remove(runtime.paths.pointer);
  fs::remove(runtime.shim());
  auto inputs = inputs_for(bundle);
  // The time of the pointer is read after the last check for a stop: held there until the caller
  // has given up, the worker then reaches the pointer with nothing left to stop it but the gate.
  struct Held {
    std::atomic<bool> reached = false;
    std::atomic<bool> release = false;
  };
  auto held = std::make_shared<Held>();
  inputs.now = [held] {
    held->reached = true;
    while (!held->release) std::this_thread::sleep_for(5ms);
    return std::chrono::system_clock::time_point(1735787045120ms);
  };
  // A weak reference tells when the worker has ended without keeping the shared state alive: it
  // expires once the last owner, the test or a copy of the clock function, is gone.
  std::weak_ptr<Held> worker_alive = held;

  // The inputs are moved, not copied. A copy left in this test would hold the clock function, and
  // with it the shared state, so the weak reference would not expire and the wait below would run
  // out.
  auto installed = install_bundled_as_managed_within(runtime.paths, std::move(inputs), 2s);
  // If the worker never got as far as the clock, the checks at the end would pass without having
  // tested the late write, so that is ruled out first.
  ASSERT_TRUE(held->reached) << "the worker was stopped before the pointer";
  held->release = true;
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().detail, "the bundled Core promotion did not finish within 2000 ms");

  // The worker holds the inputs (and with them `held`) until it has ended.
  held.reset();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!worker_alive.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(worker_alive.expired()) << "the promotion worker did not end";
  EXPECT_FALSE(fs::exists(runtime.paths.pointer)) << "a late promotion changed the selection";
  EXPECT_FALSE(fs::exists(runtime.shim()));
}

TEST(BundledPromotion, TheManagedFoldersAreWritableByTheUserOnlyWhateverTheUmask) {
  SignedBundle bundle;
  Runtime runtime;
  // With this umask a folder created with mode 0777 would end up as 0775, writable by the group,
  // so 0755 must be set explicitly. The umask belongs to the whole process and a failed ASSERT
  // leaves the function, so results are kept and checked only after it has been restored.
  const mode_t previous = ::umask(002);
  const bool created = static_cast<bool>(create_core_update_dirs(runtime.paths));
  auto installed = install_bundled_as_managed(runtime.paths, inputs_for(bundle));
  ::umask(previous);
  ASSERT_TRUE(created);
  ASSERT_TRUE(installed) << core_update_error_message(installed.error());
  for (const fs::path& folder :
       {runtime.paths.root, runtime.paths.versions, runtime.paths.cache, runtime.executable().parent_path()}) {
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0) << folder;
    EXPECT_EQ(status.st_mode & 0777, 0755u) << folder;
  }
}

// The shim, run with sh: the pointer's Core gets the arguments exactly as given and its exit code
// comes back; every broken layout ends with 127.
class LauncherShimTest : public ::testing::Test {
 protected:
  // Each shim test starts from a complete promotion, so the shim, the pointer and the executable
  // it leads to are all in place before a test breaks or runs them.
  void SetUp() override {
    ASSERT_TRUE(install_bundled_as_managed(runtime_.paths, inputs_for(bundle_)));
    ASSERT_TRUE(sh_) << "no sh";
  }
  // The shim's path goes in front of the arguments because sh is the program being run and the
  // shim is its script. What the caller passed becomes the script's own arguments.
  int run_shim(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), runtime_.shim().string());
    return testing::run_tool(*sh_, arguments);
  }

  SignedBundle bundle_;
  Runtime runtime_;
  std::optional<fs::path> sh_ = testing::find_program("sh");
};

TEST_F(LauncherShimTest, PassesEveryArgumentUnchangedAndEndsWithTheCoresExitCode) {
  testing::FakeCore fake(runtime_.app_data.path() / "fake");
  fake.reply(testing::FakeCoreCommand::unknown, testing::FakeCoreReply().exit_code(42));
  testing::ScopedFakeCoreEnvironment environment(fake, /*as_override=*/false);
  // Each value would change if the shim let the shell read it again: split at the space, run as a
  // command, stripped of quotes or a backslash, or expanded to file names.
  const std::vector<std::string> arguments = {"one two", "$(touch pwned)", "'quoted'", "back\\slash", "!bang", "*", ""};
  EXPECT_EQ(run_shim(arguments), 42);
  const auto calls = fake.invocations();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, arguments);
  EXPECT_EQ(fs::canonical(calls[0].executable), fs::canonical(runtime_.executable()));
  // Had the command substitution run, touch would have left this file in the working directory.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(LauncherShimTest, EndsWith127WhenTheLayoutIsBroken) {
  // The pointer text is read once, before any case spoils it. The cases that edit the path work on
  // a copy of it.
  const std::string pointer = testing::read_file_bytes(runtime_.paths.pointer);
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"no pointer", [&] { fs::remove(runtime_.paths.pointer); }},
      {"no relativePath line", [&] { testing::write_file_bytes(runtime_.paths.pointer, "{}\n"); }},
      {"missing executable", [&] { fs::remove(runtime_.executable()); }},
      {"path outside the version folders",
       [&] {
         std::string changed = pointer;
         // 29 is the length of versions/3.0.193/orvel-tavren: 9 for versions/, 8 for 3.0.193/ and
         // 12 for the file name. The rest of the pointer stays as it was, so only the path can be
         // the cause of the refusal.
         changed.replace(changed.find("versions/3.0.193/orvel-tavren"), 29, "../../../bin/true");
         testing::write_file_bytes(runtime_.paths.pointer, changed);
       }},
      {"dot-dot version",
       [&] {
         std::string changed = pointer;
         changed.replace(changed.find("versions/3.0.193/orvel-tavren"), 29, "versions/../orvel-tavren");
         testing::write_file_bytes(runtime_.paths.pointer, changed);
         // A real Core is put where the dot-dot path leads. Without it the shim could end with 127
         // merely because the file is missing, and the case would not show that the path itself is
         // refused.
         fs::copy_file(bundle_.core_path(), runtime_.paths.root / "orvel-tavren");
       }},
  };
  for (const auto& test : cases) {
    // Promoting again repairs what the previous case removed or rewrote, so each case breaks
    // exactly one thing.
    ASSERT_TRUE(install_bundled_as_managed(runtime_.paths, inputs_for(bundle_))) << test.name;
    test.arrange();
    EXPECT_EQ(run_shim({"--version"}), 127) << test.name;
  }
}

TEST(CoreDaemonStop, SucceedsOnlyWhenTheCoreSaysSoInTime) {
  struct Case {
    const char* name;
    testing::FakeCoreReply reply;
    bool stops;
  };
  const Case cases[] = {
      {"exit 0", testing::FakeCoreReply(), true},
      {"exit 3", testing::FakeCoreReply().exit_code(3), false},
  };
  for (const auto& test : cases) {
    TempDir folder;
    testing::FakeCore fake(folder.path());
    fake.reply(testing::FakeCoreCommand::daemon_stop, test.reply);
    testing::ScopedFakeCoreEnvironment environment(fake, false);
    auto stopped = stop_core_daemon(testing::fake_core_executable());
    EXPECT_EQ(static_cast<bool>(stopped), test.stops) << test.name;
    if (!stopped) {
      EXPECT_EQ(stopped.error().kind, CoreUpdateErrorKind::daemon_stop_failed) << test.name;
    }
    // The failing case must also have reached the Core exactly once: a failed stop is reported,
    // not tried again.
    ASSERT_EQ(fake.invocations(testing::FakeCoreCommand::daemon_stop).size(), 1u) << test.name;
    EXPECT_EQ(fake.invocations()[0].argv, (std::vector<std::string>{"daemon", "stop", "--json"})) << test.name;
  }
  // A Core that cannot be started at all is a failed stop as well, not only one that answers with
  // an error code.
  EXPECT_FALSE(stop_core_daemon("/nonexistent/orvel-tavren"));
}

}  // namespace
}  // namespace tavren
