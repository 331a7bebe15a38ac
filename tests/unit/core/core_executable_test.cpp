/*
 * Exercises which Core program gets chosen, when a bundled Core is accepted, and how the Core home
 * folder follows from environment variables. For the bundled Core, the fixture lays out a signed
 * installation in a temporary folder, a table row alters one part of it, and the loop compares the
 * outcome with a path or an error kind. Resolution then adds the override variable and the
 * remembered managed path, which come before the bundled Core in that order. The signing keys last
 * for the whole suite, while the folder is renewed for each table row and the remembered path is
 * cleared around each fixture test.
 */
#include "core/core_executable.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <variant>

#include "platform/file_digest.h"
#include "support/temp_dir.h"
#include "unit/platform/minisign_tool.h"
#include "unit/platform/scoped_environment.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using testing::MinisignTestKey;
using testing::ScopedVariable;
using testing::TempDir;

// Has to lie beside the real Core file with its own signature, or the bundled Core is refused.
constexpr const char* desktop_library = "liborvel_tavren_desktop_lib.so";

// Writes a shell script and replaces its permissions, giving the owner the execute bit that a Core
// candidate needs. The stream is a temporary, so the file is closed before the permissions change.
// An existing file is truncated but a signature beside it stays, which the case of a Core changed
// after signing relies on.
void write_program(const fs::path& path, const std::string& body = "echo core") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Sets no permissions, so a newly created file has no execute bit. The override case that is not
// executable depends on this.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << content;
}

// A Desktop installation folder with a bundled Core, and the keys to sign it with. Keys are made
// once for the whole suite (minisign takes a moment).
class BundledCoreTest : public ::testing::Test {
 public:
  // The keys get a folder of their own because start_over replaces dir_ in the middle of a test.
  // That folder has to exist before the keys are made in it.
  static void SetUpTestSuite() {
    keys_ = new TempDir;
    publisher_ = new MinisignTestKey(testing::make_minisign_key(keys_->path(), "publisher"));
    stranger_ = new MinisignTestKey(testing::make_minisign_key(keys_->path(), "stranger"));
  }
  static void TearDownTestSuite() {
    delete publisher_;
    delete stranger_;
    delete keys_;
  }
  // The managed path is held outside the fixture, so it would carry over from one test to the
  // next. Clearing it both before and after keeps a test from inheriting a path and from leaving
  // one behind.
  void SetUp() override { set_cached_managed_core_path(std::nullopt); }
  void TearDown() override { set_cached_managed_core_path(std::nullopt); }

  // Links in the temporary path are resolved here because verification returns the place where the
  // Core really lies. Without that, a linked temporary folder would make equal files compare as
  // different paths.
  fs::path desktop_dir() const { return fs::canonical(dir_->path()) / "desktop"; }

  // A Core and the desktop library beside it, both signed by the publisher.
  void lay_out_signed_core(const fs::path& core_dir_relative = "", const std::string& body = "echo core") {
    // With the default empty argument both files land directly in the installation folder. With
    // "resources" they lie one level below it.
    auto core_dir = desktop_dir() / core_dir_relative;
    write_program(core_dir / "orvel-tavren", body);
    // Signing has to follow the writing, because the signature covers the content present at that
    // moment.
    testing::minisign_sign(*publisher_, core_dir / "orvel-tavren");
    write_file(core_dir / desktop_library, "library");
    testing::minisign_sign(*publisher_, core_dir / desktop_library);
  }

  std::string digest_of(const fs::path& path) const { return platform::sha256_file_hex(path).value(); }

  // Trust in the Core at this place of the installation folder.
  BundledCoreTrust trust_for(const fs::path& core_relative = "orvel-tavren") const {
    // The digest is taken from the file as it is when this is called, so the order within a case
    // matters. Changing the Core first and calling this afterwards gives a digest that matches the
    // change. Without a regular file there is nothing to hash, and 64 zeros are used so that
    // digest_of is not asked for a value it cannot give.
    auto core = desktop_dir() / core_relative;
    return BundledCoreTrust{desktop_dir(), fs::is_regular_file(core) ? digest_of(core) : std::string(64, '0'),
                            publisher_->public_key_line};
  }

  // Starts over with an empty folder.
  void start_over() { dir_ = std::make_unique<TempDir>(); }

  // Held by pointer so that start_over can swap in a new folder. Paths and trust built before the
  // swap still name the old folder, so they have to be built again afterwards.
  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  // Static because the suite-wide setup fills these before a fixture object exists. It also lets
  // the case lambdas below use the keys without capturing anything.
  static TempDir* keys_;
  static MinisignTestKey* publisher_;
  static MinisignTestKey* stranger_;
};

TempDir* BundledCoreTest::keys_ = nullptr;
MinisignTestKey* BundledCoreTest::publisher_ = nullptr;
MinisignTestKey* BundledCoreTest::stranger_ = nullptr;

// Folds success and failure into one string, so a single comparison covers both. An unexpected
// failure then prints its support code, such as core_not_found, where the path should have been.
std::string describe(const CoreResult<fs::path>& result) {
  return result ? result->string() : std::string(core_error_support_code(result.error()));
}

TEST_F(BundledCoreTest, IntegrityChecksOfTheBundledCore) {
  struct Case {
    const char* name;
    std::function<BundledCoreTrust(BundledCoreTest&)> arrange;
    // The type held selects the expectation: a path means that verification succeeds with that
    // file, an error kind means that it fails that way.
    std::variant<fs::path, CoreErrorKind> expected;  // path relative to the installation folder
  };
  const Case cases[] = {
      {"signed Core beside the executable",
       [](BundledCoreTest& t) {
         t.lay_out_signed_core();
         return t.trust_for();
       },
       fs::path("orvel-tavren")},
      {"signed Core in resources",
       [](BundledCoreTest& t) {
         t.lay_out_signed_core("resources");
         return t.trust_for("resources/orvel-tavren");
       },
       fs::path("resources/orvel-tavren")},
      {"digest written in capitals",
       [](BundledCoreTest& t) {
         t.lay_out_signed_core();
         auto trust = t.trust_for();
         // Hex digits mean the same in either case, so a digest in capitals has to match the
         // lower-case one computed from the file.
         std::transform(trust.expected_digest.begin(), trust.expected_digest.end(), trust.expected_digest.begin(),
                        ::toupper);
         return trust;
       },
       fs::path("orvel-tavren")},
      {"first candidate fails, second passes",
       [](BundledCoreTest& t) {
         // Both Cores carry good signatures, but their scripts differ and the digest belongs to
         // the one in resources. The first candidate therefore fails on its digest alone, and the
         // search has to go on rather than stop there.
         t.lay_out_signed_core("", "echo other build");
         t.lay_out_signed_core("resources");
         return t.trust_for("resources/orvel-tavren");
       },
       fs::path("resources/orvel-tavren")},
      {"no candidate at all", [](BundledCoreTest& t) { return t.trust_for(); }, CoreErrorKind::not_found},
      {"candidate without execute permission",
       [](BundledCoreTest& t) {
         t.lay_out_signed_core();
         // Read permission stays, so trust_for can still hash the file and the digest is right.
         // Only the execute bit is gone, and the file then counts as no candidate, giving
         // not_found rather than an integrity error.
         fs::permissions(t.desktop_dir() / "orvel-tavren", fs::perms::owner_read);
         return t.trust_for();
       },
       CoreErrorKind::not_found},
      {"candidate is a directory",
       [](BundledCoreTest& t) {
         fs::create_directories(t.desktop_dir() / "orvel-tavren");
         return t.trust_for();
       },
       CoreErrorKind::not_found},
      {"executable folder unknown",
       [](BundledCoreTest& t) {
         t.lay_out_signed_core();
         auto trust = t.trust_for();
         // The Core on disk is in order, but without a folder there is nowhere to look for it.
         trust.executable_dir.reset();
         return trust;
       },
       CoreErrorKind::not_found},
      {"digest mismatch",
       [](BundledCoreTest& t) {
         t.lay_out_signed_core();
         auto trust = t.trust_for();
         // The digest of some other file is well formed, so this row tests a mismatch and not the
         // format.
         trust.expected_digest = t.digest_of(publisher_->public_key_file);
         return trust;
       },
       CoreErrorKind::integrity_mismatch},
      {"expected digest malformed",
       [](BundledCoreTest& t) {
         t.lay_out_signed_core();
         auto trust = t.trust_for();
         // Leaves 63 of the 64 characters. A correct beginning must not pass for a full match.
         trust.expected_digest.pop_back();
         return trust;
       },
       CoreErrorKind::integrity_mismatch},
      {"expected digest empty",
       [](BundledCoreTest& t) {
         t.lay_out_signed_core();
         auto trust = t.trust_for();
         trust.expected_digest.clear();
         return trust;
       },
       CoreErrorKind::integrity_mismatch},
      {"Core signature missing",
       [](BundledCoreTest& t) {
         t.lay_out_signed_core();
         // The digest still matches, which shows that it does not make up for a missing signature.
         fs::remove(t.desktop_dir() / "orvel-tavren.minisig");
         return t.trust_for();
       },
       CoreErrorKind::integrity_mismatch},
      {"Core signed by another key",
       [](BundledCoreTest& t) {
         t.lay_out_signed_core();
         testing::minisign_sign(*stranger_, t.desktop_dir() / "orvel-tavren");
         return t.trust_for();
       },
       CoreErrorKind::integrity_mismatch},
      {"Core changed after signing, digest matching the change",
       [](BundledCoreTest& t) {
         t.lay_out_signed_core();
         // The signature beside the Core still belongs to the earlier script, while trust_for
         // below hashes the new one. The digest check passes, so the signature alone has to catch
         // the change.
         write_program(t.desktop_dir() / "orvel-tavren", "echo changed");
         return t.trust_for();
       },
       CoreErrorKind::integrity_mismatch},
      {"desktop library missing",
       [](BundledCoreTest& t) {
         t.lay_out_signed_core();
         fs::remove(t.desktop_dir() / desktop_library);
         return t.trust_for();
       },
       CoreErrorKind::integrity_mismatch},
      {"desktop library unsigned",
       [](BundledCoreTest& t) {
         t.lay_out_signed_core();
         fs::remove(t.desktop_dir() / (std::string(desktop_library) + ".minisig"));
         return t.trust_for();
       },
       CoreErrorKind::integrity_mismatch},
      {"desktop library signed by another key",
       [](BundledCoreTest& t) {
         t.lay_out_signed_core();
         testing::minisign_sign(*stranger_, t.desktop_dir() / desktop_library);
         return t.trust_for();
       },
       CoreErrorKind::integrity_mismatch},
      {"desktop library changed after signing",
       [](BundledCoreTest& t) {
         t.lay_out_signed_core();
         // The expected digest covers the Core and not the library, so the library's signature is
         // what reveals this change.
         write_file(t.desktop_dir() / desktop_library, "another library");
         return t.trust_for();
       },
       CoreErrorKind::integrity_mismatch},
      {"no expected publisher",
       [](BundledCoreTest& t) {
         t.lay_out_signed_core();
         auto trust = t.trust_for();
         trust.expected_publisher = "  ";
         return trust;
       },
       CoreErrorKind::integrity_mismatch},
  };
  for (const auto& test : cases) {
    // Has to come before arrange, which lays its files out in the current folder. Files from an
    // earlier row could otherwise serve as candidates in this one.
    start_over();
    SCOPED_TRACE(test.name);
    auto trust = test.arrange(*this);
    auto result = verify_bundled_core(trust);
    if (auto* path = std::get_if<fs::path>(&test.expected)) {
      // The absolute path is put together here and not in the table, because the installation
      // folder differs from row to row.
      EXPECT_EQ(describe(result), (desktop_dir() / *path).string()) << test.name;
    } else {
      EXPECT_EQ(describe(result), core_error_support_code(std::get<CoreErrorKind>(test.expected))) << test.name;
    }
  }
}

TEST_F(BundledCoreTest, ALinkedCoreIsCheckedWhereItReallyLies) {
  // The Core and its library live elsewhere; the installation folder holds a link to the Core.
  auto elsewhere = fs::canonical(dir_->path()) / "elsewhere";
  write_program(elsewhere / "orvel-tavren");
  testing::minisign_sign(*publisher_, elsewhere / "orvel-tavren");
  fs::create_directories(desktop_dir());
  fs::create_symlink(elsewhere / "orvel-tavren", desktop_dir() / "orvel-tavren");
  BundledCoreTrust trust{desktop_dir(), digest_of(elsewhere / "orvel-tavren"), publisher_->public_key_line};

  // The first check runs while the real Core has no library beside it. Adding a signed library
  // there, and none beside the link, is enough to pass, and the path returned is the real file and
  // not the link.
  EXPECT_EQ(describe(verify_bundled_core(trust)), "core_integrity_mismatch") << "no library beside the real Core";
  write_file(elsewhere / desktop_library, "library");
  testing::minisign_sign(*publisher_, elsewhere / desktop_library);
  EXPECT_EQ(describe(verify_bundled_core(trust)), (elsewhere / "orvel-tavren").string());
}

TEST_F(BundledCoreTest, ResolutionOrderOverrideThenManagedThenBundled) {
  enum class Override { unset, valid, link, empty, directory, missing, not_executable };
  // A deleted slot still remembers a path, but the file at that path is gone. An empty slot
  // remembers nothing.
  enum class Slot { empty, valid, deleted };
  enum class Bundled { valid, absent, digest_mismatch };
  struct Case {
    const char* name;
    Override override_kind;
    Slot slot;
    Bundled bundled;
    std::variant<CoreRuntimeSource, CoreErrorKind> expected;
    // Tells whether the remembered managed path survives the call. It is dropped when resolution
    // reaches it and finds the file gone, and kept in the other rows, including those where a bad
    // override ends the search earlier.
    bool slot_kept;
  };
  const Case cases[] = {
      {"override wins over everything", Override::valid, Slot::valid, Bundled::valid, CoreRuntimeSource::override, true},
      {"override through a link", Override::link, Slot::empty, Bundled::valid, CoreRuntimeSource::override, true},
      {"empty override never falls back", Override::empty, Slot::valid, Bundled::valid, CoreErrorKind::invalid_executable, true},
      {"override naming a directory", Override::directory, Slot::valid, Bundled::valid, CoreErrorKind::invalid_executable, true},
      {"override naming a missing file", Override::missing, Slot::valid, Bundled::valid, CoreErrorKind::invalid_executable, true},
      {"override not executable", Override::not_executable, Slot::valid, Bundled::valid, CoreErrorKind::invalid_executable, true},
      {"managed runtime", Override::unset, Slot::valid, Bundled::valid, CoreRuntimeSource::managed, true},
      {"stale managed path falls to the bundled Core", Override::unset, Slot::deleted, Bundled::valid, CoreRuntimeSource::bundled, false},
      {"stale managed path and no bundled Core", Override::unset, Slot::deleted, Bundled::absent, CoreErrorKind::not_found, false},
      {"bundled Core", Override::unset, Slot::empty, Bundled::valid, CoreRuntimeSource::bundled, true},
      {"bundled Core failing its digest", Override::unset, Slot::empty, Bundled::digest_mismatch, CoreErrorKind::integrity_mismatch, true},
      {"nothing at all", Override::unset, Slot::empty, Bundled::absent, CoreErrorKind::not_found, true},
  };
  for (const auto& test : cases) {
    start_over();
    SCOPED_TRACE(test.name);
    auto root = fs::canonical(dir_->path());

    if (test.bundled != Bundled::absent) lay_out_signed_core();
    auto trust = trust_for();
    // Has the length and alphabet of a real digest, so the bundled Core fails on the comparison
    // and not on the format.
    if (test.bundled == Bundled::digest_mismatch) trust.expected_digest = std::string(64, 'a');

    // The override files exist in every row, even where the variable is unset, so the variable
    // alone decides whether they count.
    write_program(root / "override" / "orvel-tavren");
    write_file(root / "override" / "plain", "not a program");
    fs::create_symlink(root / "override" / "orvel-tavren", root / "override" / "link");
    std::optional<std::string> override_value;
    std::map<Override, std::string> override_values = {
        {Override::valid, (root / "override" / "orvel-tavren").string()},
        {Override::link, (root / "override" / "link").string()},
        {Override::empty, ""},
        {Override::directory, (root / "override").string()},
        {Override::missing, (root / "override" / "missing").string()},
        {Override::not_executable, (root / "override" / "plain").string()},
    };
    if (test.override_kind != Override::unset) override_value = override_values.at(test.override_kind);
    // A null pointer leaves the variable unset, so the search goes on to the managed path. A
    // variable that is set but empty is an override in its own right and ends in
    // invalid_executable.
    ScopedVariable override_variable("ORVEL_TAVREN_DESKTOP_CORE", override_value ? override_value->c_str() : nullptr);

    auto managed = root / "core" / "versions" / "3.0.193" / "orvel-tavren";
    // The program is written even for an empty slot. The row "nothing at all" still expects
    // not_found, so a managed Core on disk does not count until its path is remembered.
    write_program(managed);
    if (test.slot == Slot::deleted) fs::remove(managed);
    std::optional<fs::path> slot_before;
    if (test.slot != Slot::empty) slot_before = managed;
    set_cached_managed_core_path(slot_before);

    auto result = resolve_core_executable(trust);
    if (auto* source = std::get_if<CoreRuntimeSource>(&test.expected)) {
      // Stops the test on failure, because the lines below read through the result, which holds no
      // path when it is an error.
      ASSERT_TRUE(result) << test.name << ": " << core_error_support_code(result.error());
      EXPECT_EQ(result->source, *source) << test.name;
      // For the override given through a link this is the target and not the link, so the resolved
      // path is what comes back.
      fs::path expected_path = *source == CoreRuntimeSource::override  ? root / "override" / "orvel-tavren"
                               : *source == CoreRuntimeSource::managed ? managed
                                                                       : desktop_dir() / "orvel-tavren";
      EXPECT_EQ(result->path, expected_path) << test.name;
    } else {
      ASSERT_FALSE(result) << test.name;
      EXPECT_EQ(result.error().kind, std::get<CoreErrorKind>(test.expected)) << test.name;
    }
    EXPECT_EQ(cached_managed_core_path(), test.slot_kept ? slot_before : std::nullopt) << test.name;
  }
}

TEST(CoreRuntimeSourceTest, WireTexts) {
  EXPECT_EQ(core_runtime_source_text(CoreRuntimeSource::override), "override");
  EXPECT_EQ(core_runtime_source_text(CoreRuntimeSource::managed), "managed");
  EXPECT_EQ(core_runtime_source_text(CoreRuntimeSource::bundled), "bundled");
}

TEST(CoreHomeTest, CoreHomeFollowsTheVariablesInOrder) {
  struct Case {
    const char* name;
    // In these three fields a null pointer means unset, which differs from an empty text. An empty
    // Core home is used as it stands instead of falling through to the next variable.
    const char* core_home;
    const char* home;
    const char* profile;
    fs::path expected;
  };
  const Case cases[] = {
      {"Core home as it stands", "/srv/tavren", "/home/user", "C:/Users/user", "/srv/tavren"},
      {"empty Core home counts as set", "", "/home/user", nullptr, ""},
      {"HOME before USERPROFILE", nullptr, "/home/user", "C:/Users/user", "/home/user/.orvel-tavren"},
      {"USERPROFILE without HOME", nullptr, nullptr, "/profiles/user", "/profiles/user/.orvel-tavren"},
      {"nothing set", nullptr, nullptr, nullptr, "./.orvel-tavren"},
  };
  for (const auto& test : cases) {
    // All three are set or unset in every row, so the environment of the person running the tests
    // cannot affect the outcome.
    ScopedVariable core_home("ORVEL_TAVREN_HOME", test.core_home);
    ScopedVariable home("HOME", test.home);
    ScopedVariable profile("USERPROFILE", test.profile);
    EXPECT_EQ(core_home_dir(), test.expected) << test.name;
  }
}

}  // namespace
}  // namespace tavren
