/*
 * Checks how the installed Core pointer and the update state are read from and written to disk,
 * along with the folder layout, version rules and error texts that go with them. The table-driven
 * tests put exact bytes into a fresh temporary folder, call the reader, compare the result, then
 * compare the file to show that reading left it alone. The write tests go the other way: they
 * compare the exact text on disk and read it back into an equal value. Failed writes must come
 * back as staging errors. The helpers at the top build one valid pointer, and the bad inputs are
 * mostly that pointer with a single thing changed.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app_data_dir.h"
#include "support/fake_application.h"
#include "support/temp_dir.h"
#include "update_test_files.h"
#include "updates/core_update/managed.h"
#include "updates/core_update/support.h"
#include "updates/core_update/types.h"

namespace tavren {
namespace {

using testing::FakeApplication;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Exactly 40 hex digits, so substr(1) gives the 39-character case, and putting one character in
// front of that restores the length and leaves only the character itself wrong.
const std::string good_commit = "7c3e91a04b5d28f6e0a9c1d7b4f3e2a8d6c5b0f1";
// Exactly 64 hex digits; the cases below cut it to 63, extend it to 65, or swap its first digit
// for a g.
const std::string good_digest = "9f2b6c1d0e8a7f4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b";
const std::string executable = std::string(managed_core_executable_name);

// Each inner pair starts with a string, so the library builds an object from the list. The ordered
// type keeps the keys in this sequence, which the array form of the pointer relies on, because
// there a value is known only by its position.
nlohmann::ordered_json good_pointer_json() {
  return {{"schema", "orvel-tavren-core-install.v1"},
          {"version", "3.0.193"},
          {"sourceCommit", good_commit},
          {"target", std::string(managed_core_target)},
          {"relativePath", "versions/3.0.193/" + executable},
          {"sha256", good_digest},
          {"installedAt", "2025-01-02T03:04:05.123+00:00"}};
}

// Holds the same seven values as good_pointer_json, given by position, so their order must follow
// the order of the struct's fields.
ManagedCorePointer good_pointer() {
  return {"orvel-tavren-core-install.v1", "3.0.193", good_commit, std::string(managed_core_target),
          "versions/3.0.193/" + executable, good_digest, "2025-01-02T03:04:05.123+00:00"};
}

// Works on a fresh copy, so cases cannot affect each other. An existing key keeps its place and
// gets the new value, while an unknown key such as "note" is added at the end. The dump throws on
// text that is not UTF-8, so a case with a broken byte has to damage the text after this call.
std::string with(const char* key, nlohmann::ordered_json value) {
  auto document = good_pointer_json();
  document[key] = std::move(value);
  return document.dump(2);
}

// Drops the whole member, which is a different input from a member set to null; the table below
// tests both.
std::string without(const char* key) {
  auto document = good_pointer_json();
  document.erase(key);
  return document.dump(2);
}

TEST(ManagedPointer, ReadsTheFileByItsContentAndNeverChangesIt) {
  // The reader has three outcomes. A usable pointer is returned, text that does not have the
  // pointer's shape counts as no pointer at all, and text of the right shape with a forbidden
  // value is an error.
  enum class Expect { pointer, nothing, invalid };
  const std::string good = good_pointer_json().dump(2);
  // Collects the seven values without their keys. Each value is followed by a comma, and the last
  // comma is then overwritten with the closing bracket, which turns ["a","b", into ["a","b"].
  std::string array_form = "[";
  const auto members = good_pointer_json();
  for (const auto& member : members) array_form += member.dump() + ",";
  array_form.back() = ']';
  // One byte over the longest accepted version; the version test further down accepts 80 and
  // refuses 81.
  const std::string long_version(81, '1');

  // The rows are grouped by outcome. Hex digits may be upper case, but the schema must match
  // exactly. The content of installedAt is free, yet the member must be there. Most invalid rows
  // break one value and keep the other six, so a failure points at one rule. For the repeated
  // member, the last two characters, a line feed and the closing brace, are cut off and a second
  // version is added before closing again.
  const struct {
    std::string name;
    std::string text;
    Expect expect;
  } cases[] = {
      {"as written", good, Expect::pointer},
      {"compact with white space around", "\n " + good_pointer_json().dump() + " \n", Expect::pointer},
      {"seven texts as an array", array_form, Expect::pointer},
      {"an extra member", with("note", {{"any", {1, 2}}}), Expect::pointer},
      {"upper-case digest", with("sha256", "9F2B6C1D0E8A7F4B3C2D1E0F9A8B7C6D5E4F3A2B1C0D9E8F7A6B5C4D3E2F1A0B"), Expect::pointer},
      {"upper-case commit", with("sourceCommit", "7C3E91A04B5D28F6E0A9C1D7B4F3E2A8D6C5B0F1"), Expect::pointer},
      {"installedAt is not checked", with("installedAt", "yesterday"), Expect::pointer},

      {"schema differs in case", with("schema", "Orvel-Tavren-Core-Install.v1"), Expect::invalid},
      {"another schema", with("schema", "orvel-tavren-core-install.v2"), Expect::invalid},
      {"another platform's target", with("target", "aarch64-apple-darwin"), Expect::invalid},
      {"digest of 63 characters", with("sha256", good_digest.substr(1)), Expect::invalid},
      {"digest of 65 characters", with("sha256", good_digest + "0"), Expect::invalid},
      {"digest with a g", with("sha256", "g" + good_digest.substr(1)), Expect::invalid},
      {"commit of 39 characters", with("sourceCommit", good_commit.substr(1)), Expect::invalid},
      {"commit with a space", with("sourceCommit", " " + good_commit.substr(1)), Expect::invalid},
      {"path climbing out", with("relativePath", "versions/3.0.193/../../../bin/sh"), Expect::invalid},
      {"absolute path", with("relativePath", "/usr/bin/" + executable), Expect::invalid},
      {"path of another version", with("relativePath", "versions/3.0.192/" + executable), Expect::invalid},
      {"another program", with("relativePath", "versions/3.0.193/sh"), Expect::invalid},
      {"another folder", with("relativePath", "cache/3.0.193/" + executable), Expect::invalid},
      {"back slashes", with("relativePath", "versions\\3.0.193\\" + executable), Expect::invalid},
      {"path with a trailing slash", with("relativePath", "versions/3.0.193/" + executable + "/"), Expect::invalid},
      {"empty path", with("relativePath", ""), Expect::invalid},
      {"version .. with its own path",
       [] {
         // Version and path are changed together so that they still agree. With the version alone
         // changed, the mismatch with the path would be enough for a refusal and the rule on the
         // version itself would go untested.
         auto document = good_pointer_json();
         document["version"] = "..";
         document["relativePath"] = "versions/../" + executable;
         return document.dump();
       }(),
       Expect::invalid},
      {"version with a slash and its own path",
       [] {
         auto document = good_pointer_json();
         // The path again repeats the version word for word, so agreement between the two must not
         // be enough when the version holds separators.
         document["version"] = "3.0/../..";
         document["relativePath"] = "versions/3.0/../../" + executable;
         return document.dump();
       }(),
       Expect::invalid},
      {"version of 81 bytes with its own path",
       [&] {
         auto document = good_pointer_json();
         // Only the length is wrong here: the characters are plain digits and the path matches.
         document["version"] = long_version;
         document["relativePath"] = "versions/" + long_version + "/" + executable;
         return document.dump();
       }(),
       Expect::invalid},

      {"missing installedAt", without("installedAt"), Expect::nothing},
      {"missing relativePath", without("relativePath"), Expect::nothing},
      {"a member that is not text", with("version", 3), Expect::nothing},
      {"a member that is null", with("sha256", nullptr), Expect::nothing},
      {"a member given twice", good.substr(0, good.size() - 2) + ",\n  \"version\": \"3.0.194\"\n}", Expect::nothing},
      {"an array of six texts", "[\"orvel-tavren-core-install.v1\",\"3.0.193\",\"" + good_commit + "\",\"" +
                                    std::string(managed_core_target) + "\",\"versions/3.0.193/" + executable + "\",\"" +
                                    good_digest + "\"]",
       Expect::nothing},
      {"trailing garbage", good + "x", Expect::nothing},
      {"two documents", good + good, Expect::nothing},
      {"truncated", good.substr(0, good.size() / 2), Expect::nothing},
      {"empty file", "", Expect::nothing},
      {"byte-order mark", "\xEF\xBB\xBF" + good, Expect::nothing},
      {"not UTF-8", std::string(good).replace(good.find("2025"), 1, "\xFF"), Expect::nothing},
      {"hostile nesting", "{\"note\":" + std::string(200000, '[') , Expect::nothing},
      {"too large", with("note", std::string(70 * 1024, 'x')), Expect::nothing},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A new folder for each row, removed from the influence of files written by earlier rows.
    TempDir dir;
    const auto path = dir / "current.json";
    write_file(path, test.text);
    const auto read = read_managed_core_pointer(path);
    // Each break leaves only the switch, so the check that the file is unchanged runs for all
    // three outcomes. A failed ASSERT, however, returns from the whole test and the remaining rows
    // are not run.
    switch (test.expect) {
      case Expect::pointer:
        // Two layers are checked: the outer one says that reading gave no error, the inner one
        // that a pointer was found.
        ASSERT_TRUE(read.has_value() && read->has_value()) << "not read";
        break;
      case Expect::nothing:
        // The message after the assertion is evaluated only when it fails, so error() is not
        // called on a successful result.
        ASSERT_TRUE(read.has_value()) << core_update_error_message(read.error());
        EXPECT_FALSE(read->has_value());
        break;
      case Expect::invalid:
        ASSERT_FALSE(read.has_value()) << "accepted";
        // The comparison includes the detail text, so every refused value must give this same
        // error, whichever rule it broke.
        EXPECT_EQ(read.error(), CoreUpdateError::with_detail(CoreUpdateErrorKind::invalid_manifest,
                                                              "installed Core pointer is invalid"));
        break;
    }
    EXPECT_EQ(read_file(path), test.text) << "reading changed the file";
  }
}

TEST(ManagedPointer, MissingFileOrFolderReadsAsNoPointer) {
  TempDir dir;
  // The first path does not exist and the second is the folder itself. Neither is an error, so a
  // caller sees the same answer as on a machine with no installed Core.
  for (const auto& path : {dir / "current.json", dir.path()}) {
    SCOPED_TRACE(path.string());
    const auto read = read_managed_core_pointer(path);
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->has_value());
  }
}

TEST(ManagedPointer, WritesPrettyJsonWithALineFeedAndReadsItBack) {
  TempDir dir;
  // Neither "new" nor "core" exists yet, so the write has to create both parent folders.
  const auto path = dir / "new" / "core" / "current.json";
  ASSERT_TRUE(write_managed_core_pointer(path, good_pointer()));
  // Fixes the file format byte for byte: key order, two-space indent and one line feed after the
  // closing brace.
  EXPECT_EQ(read_file(path), "{\n"
                             "  \"schema\": \"orvel-tavren-core-install.v1\",\n"
                             "  \"version\": \"3.0.193\",\n"
                             "  \"sourceCommit\": \"" + good_commit + "\",\n"
                             "  \"target\": \"" + std::string(managed_core_target) + "\",\n"
                             "  \"relativePath\": \"versions/3.0.193/" + executable + "\",\n"
                             "  \"sha256\": \"" + good_digest + "\",\n"
                             "  \"installedAt\": \"2025-01-02T03:04:05.123+00:00\"\n"
                             "}\n");
  const auto read = read_managed_core_pointer(path);
  ASSERT_TRUE(read && *read);
  // The first star unwraps the result and the second the optional inside it.
  EXPECT_EQ(**read, good_pointer());
  // A successful write must leave no temporary file beside the pointer.
  EXPECT_TRUE(testing::temp_files_in(path.parent_path()).empty());
}

TEST(ManagedPointer, AFailedWriteIsAStagingErrorAndKeepsTheOldFile) {
  TempDir dir;
  write_file(dir / "blocker", "a file where a folder should be");
  // The parent of the target is a regular file, so the folder for the pointer cannot be created.
  const auto blocked = write_managed_core_pointer(dir / "blocker" / "current.json", good_pointer());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, CoreUpdateErrorKind::staging_failed);
  EXPECT_FALSE(blocked.error().detail.empty());

  // A bare file name has an empty parent path. That is refused with a fixed detail, which is why
  // the whole error can be compared here while the other two failures are checked by kind.
  const auto no_parent = write_managed_core_pointer("current.json", good_pointer());
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error(), CoreUpdateError::with_detail(CoreUpdateErrorKind::staging_failed, "missing parent directory"));

  // A folder in the pointer's place cannot be replaced by the rename.
  std::filesystem::create_directories(dir / "core" / "current.json" / "inside");
  const auto over_folder = write_managed_core_pointer(dir / "core" / "current.json", good_pointer());
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().kind, CoreUpdateErrorKind::staging_failed);
  // The nested folder must still be there: a failed replacement may not clear away what stood in
  // the target's place.
  EXPECT_TRUE(std::filesystem::exists(dir / "core" / "current.json" / "inside"));
}

// The accepted rows use digits, letters, dots, hyphens and underscores, up to 80 bytes. Dots are
// fine inside a version, but "." and ".." are refused because as folder names they mean the
// current and the parent folder. Separators, spaces, a plus sign and non-ASCII bytes are refused
// too.
TEST(ManagedPointer, VersionComponentsAndThePathTheyGive) {
  const struct {
    std::string version;
    bool safe;
  } cases[] = {
      {"3.0.193", true},          {"3.1.0-alpha.2", true}, {"3.0.1_post1", true}, {std::string(80, '9'), true},
      {std::string(81, '9'), false}, {"", false},         {".", false},         {"..", false},
      {"3.0/193", false},         {"3.0 193", false},      {"3.0\\193", false},   {"3.0.193+post.1", false},
      {"3.0.\xC3\xA9", false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(is_safe_version_component(test.version), test.safe) << "version \"" << test.version << "\"";
  }
  EXPECT_EQ(managed_relative_path("3.0.193"), "versions/3.0.193/" + executable);
  // The given directory is the app data directory, and "core" is added to it. The pointer's
  // relative path then goes below that, so /data/app becomes /data/app/core/versions/3.0.193/ plus
  // the executable name.
  const CoreUpdatePaths paths = core_update_paths_in("/data/app");
  EXPECT_EQ(managed_core_executable_path(paths, good_pointer()),
            std::filesystem::path("/data/app/core/versions/3.0.193") / executable);
}

TEST(CoreUpdatePaths, LiveInTheCoreFolderOfTheAppDataDirectory) {
  FakeApplication app;
  const auto paths = resolve_core_update_paths(app);
  ASSERT_TRUE(paths);
  const auto root = app.app_data_dir() / "core";
  // The braces fill the struct by position: root, versions, cache, pointer file, state file.
  EXPECT_EQ(*paths, (CoreUpdatePaths{root, root / "versions", root / "cache", root / "current.json",
                                     root / "update-state.json"}));
  EXPECT_FALSE(std::filesystem::exists(root)) << "resolving must create nothing";

  // Creating the folders is a separate step after resolving, and it must succeed again when they
  // already exist.
  ASSERT_TRUE(create_core_update_dirs(*paths));
  EXPECT_TRUE(std::filesystem::is_directory(paths->versions));
  EXPECT_TRUE(std::filesystem::is_directory(paths->cache));
  EXPECT_TRUE(create_core_update_dirs(*paths)) << "existing folders are fine";

  FakeApplication homeless;
  // Without this folder there is no app data directory to build on, so resolving fails instead of
  // returning paths with an empty root.
  homeless.remove_roaming_folder();
  const auto unresolved = resolve_core_update_paths(homeless);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(),
            CoreUpdateError::with_detail(CoreUpdateErrorKind::staging_failed, app_data_dir_unavailable_text));
}

TEST(CoreUpdatePaths, AFileInTheWayOfTheFoldersIsAStagingError) {
  TempDir dir;
  const auto paths = core_update_paths_in(dir.path());
  // Puts a file exactly where the "core" folder belongs, so neither it nor its subfolders can be
  // made.
  write_file(paths.root, "not a folder");
  const auto created = create_core_update_dirs(paths);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, CoreUpdateErrorKind::staging_failed);
  EXPECT_FALSE(created.error().detail.empty());
}

TEST(ManagedCoreVersion, IsTheVersionOfAValidPointerOnly) {
  FakeApplication app;
  // The path is resolved the same way as in the product code, so the file written here is the one
  // the version lookup reads.
  const auto pointer_path = resolve_core_update_paths(app).value().pointer;
  EXPECT_EQ(read_managed_core_version(app), std::nullopt) << "no pointer";
  ASSERT_TRUE(write_managed_core_pointer(pointer_path, good_pointer()));
  EXPECT_EQ(read_managed_core_version(app), "3.0.193");
  // This text has the right shape but a forbidden path, which read_managed_core_pointer reports as
  // an error. The version lookup has no error to return, so this case looks the same as a missing
  // pointer.
  write_file(pointer_path, with("relativePath", "../../evil"));
  EXPECT_EQ(read_managed_core_version(app), std::nullopt) << "invalid pointer";

  FakeApplication homeless;
  homeless.remove_roaming_folder();
  EXPECT_EQ(read_managed_core_version(homeless), std::nullopt);
}

// ---------------------------------------------------------------------------------------------

TEST(CoreUpdateState, ReadsTheFileByItsContentAndNeverChangesIt) {
  const PersistentUpdateState full{"orvel-tavren-core-update-state.v1", "2025-01-02T03:04:05.5+00:00",
                                   "2025-01-01T00:00:00+00:00", "3.0.193", "It failed."};
  // Each empty pair of braces is an absent optional, the expected result both for missing keys and
  // for keys set to null.
  const PersistentUpdateState only_schema{"orvel-tavren-core-update-state.v1", {}, {}, {}, {}};
  const std::string full_text =
      R"({"schema":"orvel-tavren-core-update-state.v1","lastCheckedAt":"2025-01-02T03:04:05.5+00:00",)"
      R"("lastUpdatedAt":"2025-01-01T00:00:00+00:00","lastVersion":"3.0.193","lastError":"It failed."})";
  // Unlike the pointer reader, this one has a single failure result, nullopt. Only the schema is
  // required, and any text is accepted for it and kept. The other four may be missing or null in
  // an object, but the array form needs all five places. A repeated key is refused instead of
  // letting the last one win. The truncated row stops at 40 characters, inside the schema's value.
  const struct {
    std::string name;
    std::string text;
    std::optional<PersistentUpdateState> expected;
  } cases[] = {
      {"all five keys", full_text, full},
      {"keys in another order",
       R"({"lastError":"It failed.","lastVersion":"3.0.193","lastUpdatedAt":"2025-01-01T00:00:00+00:00",)"
       R"("lastCheckedAt":"2025-01-02T03:04:05.5+00:00","schema":"orvel-tavren-core-update-state.v1"})",
       full},
      {"five values as an array",
       R"(["orvel-tavren-core-update-state.v1","2025-01-02T03:04:05.5+00:00","2025-01-01T00:00:00+00:00","3.0.193","It failed."])",
       full},
      {"an array with nulls", R"(["orvel-tavren-core-update-state.v1",null,null,null,null])", only_schema},
      {"only the schema", R"({"schema":"orvel-tavren-core-update-state.v1"})", only_schema},
      {"nulls", R"({"schema":"orvel-tavren-core-update-state.v1","lastCheckedAt":null,"lastError":null})", only_schema},
      {"unknown keys skipped", R"({"future":{"a":[1]},"schema":"orvel-tavren-core-update-state.v1"})", only_schema},
      {"another schema text is kept", R"({"schema":"something else"})",
       PersistentUpdateState{"something else", {}, {}, {}, {}}},
      {"white space around", "\n\t" + full_text + "\n", full},

      {"no schema", R"({"lastVersion":"3.0.193"})", std::nullopt},
      {"schema null", R"({"schema":null})", std::nullopt},
      {"schema a number", R"({"schema":1})", std::nullopt},
      {"a text of another type", R"({"schema":"orvel-tavren-core-update-state.v1","lastError":false})", std::nullopt},
      {"a key twice", R"({"schema":"a","lastVersion":"1","lastVersion":"2"})", std::nullopt},
      {"an array of four", R"(["orvel-tavren-core-update-state.v1",null,null,null])", std::nullopt},
      {"an array of six", R"(["orvel-tavren-core-update-state.v1",null,null,null,null,null])", std::nullopt},
      {"a string", R"("orvel-tavren-core-update-state.v1")", std::nullopt},
      {"empty file", "", std::nullopt},
      {"truncated", full_text.substr(0, 40), std::nullopt},
      {"trailing garbage", full_text + "}", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF" + full_text, std::nullopt},
      {"not UTF-8", "{\"schema\":\"\xC3\x28\"}", std::nullopt},
      {"hostile nesting", "{\"x\":" + std::string(100000, '{'), std::nullopt},
      {"too large", R"({"schema":"a","pad":")" + std::string(1024 * 1024, ' ') + "\"}", std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    const auto path = dir / "update-state.json";
    write_file(path, test.text);
    // Compares the whole optional, so one line covers both rows that give a state and rows that
    // give none.
    EXPECT_EQ(read_core_update_state(path), test.expected);
    EXPECT_EQ(read_file(path), test.text) << "reading changed the file";
  }
  TempDir empty;
  EXPECT_EQ(read_core_update_state(empty / "update-state.json"), std::nullopt) << "missing file";
  EXPECT_EQ(read_core_update_state(empty.path()), std::nullopt) << "a folder";
}

TEST(CoreUpdateState, WritesPrettyJsonWithItsSchemaAndReadsItBack) {
  TempDir dir;
  const auto path = dir / "core" / "update-state.json";
  // The schema is left empty on purpose: the writer must put in the current one. The two absent
  // values must appear in the file as null, not be left out.
  const PersistentUpdateState state{"", "2025-01-02T03:04:05.123456700+00:00", std::nullopt, "3.0.193", std::nullopt};
  ASSERT_TRUE(write_core_update_state(path, state));
  EXPECT_EQ(read_file(path), "{\n"
                             "  \"schema\": \"orvel-tavren-core-update-state.v1\",\n"
                             "  \"lastCheckedAt\": \"2025-01-02T03:04:05.123456700+00:00\",\n"
                             "  \"lastUpdatedAt\": null,\n"
                             "  \"lastVersion\": \"3.0.193\",\n"
                             "  \"lastError\": null\n"
                             "}\n");
  // The state read back differs from the one written only in the schema that the writer filled in.
  auto expected = state;
  expected.schema = "orvel-tavren-core-update-state.v1";
  EXPECT_EQ(read_core_update_state(path), expected);

  // A file read with another schema keeps that schema when it is written back.
  auto foreign = expected;
  // Only an empty schema is filled in; a v0 text must survive the write and the next read.
  foreign.schema = "orvel-tavren-core-update-state.v0";
  ASSERT_TRUE(write_core_update_state(path, foreign));
  EXPECT_EQ(read_core_update_state(path), foreign);
  EXPECT_TRUE(testing::temp_files_in(path.parent_path()).empty());
}

TEST(CoreUpdateState, AFailedWriteIsAStagingErrorAndKeepsTheOldFile) {
  TempDir dir;
  const PersistentUpdateState state{"", {}, {}, "3.0.193", {}};
  write_file(dir / "blocker", "x");
  // The same three obstacles as for the pointer: a file as the parent, no parent at all, and a
  // folder in the target's place.
  const auto blocked = write_core_update_state(dir / "blocker" / "update-state.json", state);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, CoreUpdateErrorKind::staging_failed);

  EXPECT_EQ(write_core_update_state("update-state.json", state).error(),
            CoreUpdateError::with_detail(CoreUpdateErrorKind::staging_failed, "missing parent directory"));

  std::filesystem::create_directories(dir / "core" / "update-state.json" / "inside");
  const auto over_folder = write_core_update_state(dir / "core" / "update-state.json", state);
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().kind, CoreUpdateErrorKind::staging_failed);
  EXPECT_TRUE(std::filesystem::exists(dir / "core" / "update-state.json" / "inside"));
}

// The function edits the held text in place and returns whether it did. An empty new text means
// there is nothing to store, so it neither clears a held value nor turns absence into an empty
// string. A held empty string still counts as different from "3.0.193" and is replaced.
TEST(CoreUpdateState, ReplaceTextIfChanged) {
  const struct {
    std::string name;
    std::optional<std::string> before;
    std::string new_text;
    bool changed;
    std::optional<std::string> after;
  } cases[] = {
      {"absent takes the text", std::nullopt, "3.0.193", true, "3.0.193"},
      {"another text is replaced", "3.0.192", "3.0.193", true, "3.0.193"},
      {"the same text stays", "3.0.193", "3.0.193", false, "3.0.193"},
      {"an empty text changes nothing", "3.0.193", "", false, "3.0.193"},
      {"an empty text leaves absence", std::nullopt, "", false, std::nullopt},
      {"an empty held text is replaced", "", "3.0.193", true, "3.0.193"},
  };
  for (const auto& test : cases) {
    // A copy is needed because the table is const and the call changes its argument.
    auto text = test.before;
    EXPECT_EQ(replace_text_if_changed(text, test.new_text), test.changed) << test.name;
    EXPECT_EQ(text, test.after) << test.name;
  }
}

TEST(CoreUpdateError, FullAndShortTexts) {
  using Kind = CoreUpdateErrorKind;
  // The message is the full text: a detail follows after a colon, and for_harness also puts the
  // app's name into the sentence. The summary depends on the kind alone and repeats neither detail
  // nor name. Several kinds can share one summary: an untrusted URL, an invalid manifest and a
  // failed integrity check all read "Desktop could not verify the downloaded Core."
  const struct {
    CoreUpdateError error;
    std::string message;
    std::string summary;
  } cases[] = {
      {CoreUpdateError::of(Kind::unsupported_platform), "Core updates are unavailable on this platform",
       "Automatic Core updates are not available on this platform."},
      {CoreUpdateError::with_detail(Kind::release_feed_unavailable, "timeout"),
       "The Core release feed could not be loaded: timeout", "The Core release service could not be reached."},
      {CoreUpdateError::of(Kind::release_assets_missing), "The Core release is missing required assets",
       "No signed Core sidecar is published for the installed release channel on this platform yet."},
      {CoreUpdateError::of(Kind::untrusted_asset_url), "The Core release asset URL is not trusted",
       "Desktop could not verify the downloaded Core."},
      {CoreUpdateError::with_detail(Kind::invalid_manifest, "installed Core pointer is invalid"),
       "The Core update manifest is invalid: installed Core pointer is invalid",
       "Desktop could not verify the downloaded Core."},
      {CoreUpdateError::of(Kind::integrity_failed), "The Core update artifact failed integrity verification",
       "Desktop could not verify the downloaded Core."},
      {CoreUpdateError::with_detail(Kind::staging_failed, "disk full"), "The Core update could not be staged: disk full",
       "The Core update could not be staged locally."},
      {CoreUpdateError::of(Kind::daemon_stop_failed), "The running Core daemon could not be stopped safely",
       "The current Core daemon could not be stopped safely."},
      {CoreUpdateError::with_detail(Kind::preflight_failed, "no reply"),
       "The Core candidate failed its bootstrap preflight: no reply", "The new Core did not pass Desktop's local checks."},
      {CoreUpdateError::with_detail(Kind::rolled_back, "daemon down"),
       "The Core update failed after activation and was rolled back: daemon down",
       "The new Tavren CLI did not come online, so the previous version was restored."},
      {CoreUpdateError::for_harness(Kind::approval_required, "cursor", "gate closed"),
       "Protected app cursor needs a fresh approval before it can be reconnected: gate closed",
       "Reconnecting a protected app needed a fresh approval."},
      {CoreUpdateError::for_harness(Kind::rebind_failed, "omp", "exit 2"), "Protected app omp could not be reconnected: exit 2",
       "A protected app could not be reconnected after the update."},
      {CoreUpdateError::with_detail(Kind::update_failed, "broken"), "The Core update failed: broken",
       "The existing Core installation could not update itself."},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(core_update_error_message(test.error), test.message);
    // The rows have no name of their own, so the full message identifies the row when a summary is
    // wrong.
    EXPECT_EQ(core_update_error_summary(test.error), test.summary) << test.message;
  }
}

}  // namespace
}  // namespace tavren
