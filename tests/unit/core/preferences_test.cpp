/*
 * Checks how desktop preferences travel between the JSON file, the record in memory and the
 * command argument. Reading demands the four settings with their exact types but tolerates a
 * missing or unknown schema and extra keys; whatever cannot be read becomes the defaults. Saving
 * writes a temporary file beside the target and renames it over the target, so a reader meets
 * either the old record or the new one. Most tests build a FakeApplication of their own, whose
 * data directory does not exist until something is written there.
 */
#include "core/preferences.h"

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fake_application.h"
#include "support/temp_dir.h"

namespace tavren {
namespace {

using testing::FakeApplication;
using testing::TempDir;

// Creates the parent directories first, because a new FakeApplication has no data directory yet.
// Binary mode keeps the bytes exactly as given, which the byte-order mark and invalid UTF-8 cases
// need.
void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream << content;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// The directory must exist, since directory_iterator throws otherwise; the callers save or write
// something first.
std::vector<std::string> temp_files_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".tmp")) names.push_back(name);
  }
  return names;
}

// All four settings differ from the defaults, so a silent fall back to the defaults cannot pass
// for a successful read. The text ends at the brace without a newline.
const std::string current_file = R"({
  "schema": "orvel-tavren-desktop-preferences.v3",
  "launchAtLogin": true,
  "notifications": false,
  "hideOnClose": false,
  "updateChannel": "beta"
})";

// Also fixes the order of the fields: launch at login, notifications, hide on close, channel. The
// tests fill the record by position, and swapping two of the booleans would still compile.
TEST(Preferences, DefaultsAreFalseTrueTrueStable) {
  EXPECT_EQ(make_default_preferences(), (DesktopPreferences{false, true, true, "stable"}));
  EXPECT_EQ(DesktopPreferences{}, make_default_preferences());
}

TEST(Preferences, NoFileGivesTheDefaults) {
  FakeApplication app;
  EXPECT_EQ(preferences_file_path(app), app.app_data_dir() / "desktop-preferences.json");
  // A missing file is an error for load_preferences(); only load_preferences_or_default() turns it
  // into the defaults.
  EXPECT_FALSE(load_preferences(app));
  EXPECT_EQ(load_preferences_or_default(app), make_default_preferences());
  EXPECT_FALSE(std::filesystem::exists(preferences_file_path(app))) << "reading must not write";
}

TEST(Preferences, ReadsFilesByTheirContent) {
  // Wraps a record as an expected result. The schema is kept as found, and both an absent schema
  // and a null one become nullopt.
  const auto stored = [](std::optional<std::string> schema, DesktopPreferences preferences) {
    return std::optional<StoredPreferences>(StoredPreferences{std::move(schema), std::move(preferences)});
  };
  const DesktopPreferences flags{true, false, false, "beta"};
  // Unknown keys may hold anything and may even repeat, as "theme" does, but a known key given
  // twice makes the file invalid, even when both values are equal. The case with 100000 open
  // brackets must come back as an error and not exhaust the stack.
  const struct {
    std::string name;
    std::string text;
    std::optional<StoredPreferences> expected;  // none: invalid
  } cases[] = {
      {"current schema", current_file, stored("orvel-tavren-desktop-preferences.v3", flags)},
      {"without schema", R"({"launchAtLogin":true,"notifications":false,"hideOnClose":false,"updateChannel":"beta"})",
       stored(std::nullopt, flags)},
      {"schema null", R"({"schema":null,"launchAtLogin":true,"notifications":false,"hideOnClose":false,"updateChannel":"beta"})",
       stored(std::nullopt, flags)},
      {"another schema keeps its flags",
       R"({"schema":"orvel-tavren-desktop-preferences.v2","launchAtLogin":true,"notifications":false,"hideOnClose":false,"updateChannel":"beta"})",
       stored("orvel-tavren-desktop-preferences.v2", flags)},
      {"any channel text is kept", R"({"launchAtLogin":false,"notifications":true,"hideOnClose":true,"updateChannel":"Nightly"})",
       stored(std::nullopt, {false, true, true, "Nightly"})},
      {"extra keys of any kind are skipped",
       R"({"theme":{"dark":[1,2,{"x":null}]},"launchAtLogin":true,"notifications":false,"hideOnClose":false,"updateChannel":"beta","theme":7})",
       stored(std::nullopt, flags)},
      {"surrounding white space", " \r\n\t" + current_file + "\n\n", stored("orvel-tavren-desktop-preferences.v3", flags)},
      {"missing launchAtLogin", R"({"notifications":true,"hideOnClose":true,"updateChannel":"stable"})", std::nullopt},
      {"missing notifications", R"({"launchAtLogin":true,"hideOnClose":true,"updateChannel":"stable"})", std::nullopt},
      {"missing hideOnClose", R"({"launchAtLogin":true,"notifications":true,"updateChannel":"stable"})", std::nullopt},
      {"missing updateChannel", R"({"launchAtLogin":true,"notifications":true,"hideOnClose":true})", std::nullopt},
      {"boolean as text", R"({"launchAtLogin":"true","notifications":true,"hideOnClose":true,"updateChannel":"stable"})", std::nullopt},
      {"boolean as number", R"({"launchAtLogin":true,"notifications":1,"hideOnClose":true,"updateChannel":"stable"})", std::nullopt},
      {"boolean null", R"({"launchAtLogin":true,"notifications":true,"hideOnClose":null,"updateChannel":"stable"})", std::nullopt},
      {"channel not text", R"({"launchAtLogin":true,"notifications":true,"hideOnClose":true,"updateChannel":false})", std::nullopt},
      {"channel null", R"({"launchAtLogin":true,"notifications":true,"hideOnClose":true,"updateChannel":null})", std::nullopt},
      {"schema a number", R"({"schema":3,"launchAtLogin":true,"notifications":true,"hideOnClose":true,"updateChannel":"stable"})", std::nullopt},
      {"a key twice", R"({"launchAtLogin":true,"launchAtLogin":false,"notifications":true,"hideOnClose":true,"updateChannel":"stable"})", std::nullopt},
      {"schema twice", R"({"schema":null,"schema":null,"launchAtLogin":true,"notifications":true,"hideOnClose":true,"updateChannel":"stable"})", std::nullopt},
      {"keys compared exactly", R"({"LaunchAtLogin":true,"notifications":true,"hideOnClose":true,"updateChannel":"stable"})", std::nullopt},
      {"array of four values", R"([false,true,true,"stable"])", std::nullopt},
      {"array with the schema", R"(["orvel-tavren-desktop-preferences.v3",false,true,true,"stable"])", std::nullopt},
      {"a string", R"("stable")", std::nullopt},
      {"empty file", "", std::nullopt},
      {"truncated file", current_file.substr(0, current_file.size() / 2), std::nullopt},
      {"trailing garbage", current_file + ",", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF" + current_file, std::nullopt},
      {"invalid UTF-8 in the channel", "{\"launchAtLogin\":true,\"notifications\":true,\"hideOnClose\":true,\"updateChannel\":\"\xFF\"}", std::nullopt},
      {"deep nesting in an extra key", "{\"x\":" + std::string(100000, '['), std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A new application for each case, so no file is left over from the case before.
    FakeApplication app;
    write_file(preferences_file_path(app), test.text);
    const auto loaded = load_preferences(app);
    if (!test.expected) {
      EXPECT_FALSE(loaded) << "read although invalid";
      // EXPECT_FALSE does not stop the test, and error() may be called only when there is no
      // value.
      if (!loaded) {
        EXPECT_FALSE(loaded.error().empty());
      }
      EXPECT_EQ(load_preferences_or_default(app), make_default_preferences());
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, *test.expected);
    // The version without errors returns the settings alone, so a file with an older schema still
    // counts in full.
    EXPECT_EQ(load_preferences_or_default(app), test.expected->preferences);
  }
}

TEST(Preferences, UnreadableAndHugeFilesGiveTheDefaults) {
  FakeApplication app;
  const auto path = preferences_file_path(app);

  std::filesystem::create_directories(path);  // a directory where the file should be
  EXPECT_FALSE(load_preferences(app));
  EXPECT_EQ(load_preferences_or_default(app), make_default_preferences());
  // Works because the directory is empty, and it frees the path for the regular file that follows.
  std::filesystem::remove(path);

  // A sparse file of one gibibyte: refused by its size, without reading it.
  write_file(path, "");
  // Growing the file only sets its length, here 2^30 = 1073741824 bytes, so the test needs hardly
  // any disk space.
  std::filesystem::resize_file(path, std::uintmax_t{1} << 30);
  const auto huge = load_preferences(app);
  ASSERT_FALSE(huge);
  // The text matters here: a file filled with zero bytes would also fail to parse, and only this
  // message shows that the size was the reason.
  EXPECT_NE(huge.error().find("larger than"), std::string::npos) << huge.error();
  EXPECT_EQ(load_preferences_or_default(app), make_default_preferences());

  // Just above the bound: a valid record padded with white space.
  std::string padded = current_file + std::string(max_preferences_file_bytes, ' ');
  write_file(path, padded);
  EXPECT_FALSE(load_preferences(app));
  // Cuts off padding only and leaves exactly the largest size allowed. The same record now loads,
  // so the bound is inclusive and the size alone caused the refusal before.
  padded.resize(max_preferences_file_bytes);
  write_file(path, padded);
  EXPECT_TRUE(load_preferences(app));
}

// Compares the saved text byte for byte: two spaces of indent, a fixed order of keys and no
// newline after the closing brace.
TEST(Preferences, SavedFileHasTheExactLayout) {
  FakeApplication app;
  ASSERT_TRUE(save_preferences(app, make_default_preferences()));
  EXPECT_EQ(read_file(preferences_file_path(app)),
            "{\n"
            "  \"schema\": \"orvel-tavren-desktop-preferences.v3\",\n"
            "  \"launchAtLogin\": false,\n"
            "  \"notifications\": true,\n"
            "  \"hideOnClose\": true,\n"
            "  \"updateChannel\": \"stable\"\n"
            "}");

  // The quote in the channel must be escaped, as be\"ta, or the file could not be read back.
  // Saving accepts any channel text, just as reading does.
  ASSERT_TRUE(save_preferences(app, {true, false, false, "be\"ta"}));
  EXPECT_EQ(read_file(preferences_file_path(app)),
            "{\n"
            "  \"schema\": \"orvel-tavren-desktop-preferences.v3\",\n"
            "  \"launchAtLogin\": true,\n"
            "  \"notifications\": false,\n"
            "  \"hideOnClose\": false,\n"
            "  \"updateChannel\": \"be\\\"ta\"\n"
            "}");
}

// A save writes its own five keys and does not merge with what was there. The old file had no
// schema and an extra "theme"; the new one has the current schema and no "theme".
TEST(Preferences, SaveReplacesTheFileAndDropsExtraKeys) {
  FakeApplication app;
  write_file(preferences_file_path(app),
             R"({"theme":"dark","launchAtLogin":false,"notifications":true,"hideOnClose":true,"updateChannel":"stable"})");
  ASSERT_TRUE(save_preferences(app, {false, true, true, "beta"}));
  const auto loaded = load_preferences(app);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (StoredPreferences{"orvel-tavren-desktop-preferences.v3", {false, true, true, "beta"}}));
  EXPECT_EQ(read_file(preferences_file_path(app)).find("theme"), std::string::npos);
  // The rename used up the temporary file, so nothing ending in .tmp remains.
  EXPECT_TRUE(temp_files_in(app.app_data_dir()).empty());
}

TEST(Preferences, SaveCreatesTheMissingDirectories) {
  FakeApplication app;
  // Makes sure the directory is really missing, as the test would otherwise prove nothing.
  ASSERT_FALSE(std::filesystem::exists(app.app_data_dir()));
  ASSERT_TRUE(save_preferences(app, make_default_preferences()));
  EXPECT_TRUE(std::filesystem::is_regular_file(app.app_data_dir() / "desktop-preferences.json"));
}

TEST(Preferences, WithoutAnAppDataDirectoryTheCurrentDirectoryIsUsed) {
  FakeApplication app;
  app.remove_roaming_folder();
  TempDir working;
  const auto previous = std::filesystem::current_path();
  // The current directory belongs to the whole process, so it is changed only for the calls that
  // need it.
  std::filesystem::current_path(working.path());
  EXPECT_EQ(preferences_file_path(app), std::filesystem::path(".") / "desktop-preferences.json");
  const auto saved = save_preferences(app, {true, true, true, "beta"});
  const auto loaded = load_preferences_or_default(app);
  // Restored before the first ASSERT, which could leave the test early and strand later tests in a
  // temporary directory. The results are therefore kept in variables and checked afterwards.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(std::filesystem::exists(working / "desktop-preferences.json"));
  EXPECT_EQ(loaded, (DesktopPreferences{true, true, true, "beta"}));
}

TEST(Preferences, SaveFailuresGiveTheSystemsErrorAndKeepTheOldFile) {
  {
    SCOPED_TRACE("the data directory's place is taken by a file");
    FakeApplication app;
    // Puts a regular file at the path of the data directory, so the directory cannot be created
    // and the save fails before it reaches the target.
    write_file(app.app_data_dir(), "not a directory");
    const auto saved = save_preferences(app, make_default_preferences());
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().empty());
    EXPECT_EQ(read_file(app.app_data_dir()), "not a directory");
  }
  {
    SCOPED_TRACE("the rename is refused: the target is a non-empty directory");
    FakeApplication app;
    const auto path = preferences_file_path(app);
    // Creating the parent of "keep" turns the preferences path itself into a directory with
    // content. A file cannot be renamed over that, so the save fails at its last step, after the
    // temporary file was written.
    write_file(path / "keep", "kept");
    const auto saved = save_preferences(app, make_default_preferences());
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().empty());
    EXPECT_EQ(read_file(path / "keep"), "kept");
    // No temporary file is left beside the target.
    EXPECT_EQ(temp_files_in(app.app_data_dir()), std::vector<std::string>{});
  }
}

TEST(Preferences, InterruptedSaveLeavesTheOldFileIntact) {
  FakeApplication app;
  const auto path = preferences_file_path(app);
  write_file(path, current_file);

  // A save that stops after writing its temporary file and before the rename, as a crash would.
  const auto temp = write_temp_beside(path, serialize_stored_preferences(make_default_preferences()));
  ASSERT_TRUE(temp) << temp.error();
  // The temporary file must share the target's directory: a rename within one file system replaces
  // the target in one step, while a rename across file systems fails.
  EXPECT_EQ(temp->parent_path(), path.parent_path());
  const std::string name = temp->filename().string();
  // The name keeps the target's stem in front and ends in .json.tmp, so a left-over file is easy
  // to recognise and is never taken for the preferences file.
  EXPECT_TRUE(name.starts_with("desktop-preferences.")) << name;
  EXPECT_TRUE(name.ends_with(".json.tmp")) << name;

  // Writing the temporary file alone must not touch the target, so the old text and its settings
  // are still read.
  EXPECT_EQ(read_file(path), current_file);
  EXPECT_EQ(load_preferences_or_default(app), (DesktopPreferences{true, false, false, "beta"}));

  // The next save still works and does not reuse the left-over temporary file.
  ASSERT_TRUE(save_preferences(app, {false, false, false, "stable"}));
  EXPECT_EQ(load_preferences_or_default(app), (DesktopPreferences{false, false, false, "stable"}));
  // The left-over file is still there: the save renamed a file of its own and does not clear up
  // after earlier saves.
  EXPECT_TRUE(std::filesystem::exists(*temp));
}

TEST(Preferences, EachSaveUsesItsOwnTemporaryFile) {
  TempDir directory;
  const auto target = directory / "desktop-preferences.json";
  std::set<std::filesystem::path> names;
  for (int index = 0; index < 20; ++index) {
    const auto temp = write_temp_beside(target, "x");
    ASSERT_TRUE(temp);
    // The files are never renamed, so all earlier ones still exist when the next name is chosen. A
    // set drops duplicates, so one repeated name would leave fewer than 20.
    names.insert(*temp);
  }
  EXPECT_EQ(names.size(), 20u);
}

TEST(Preferences, ConcurrentSaversNeverLeaveAPartialFile) {
  FakeApplication app;
  const auto path = preferences_file_path(app);
  // Gives the reader a valid file from the start; without it, a read before the first writer
  // finished would count as bad.
  ASSERT_TRUE(save_preferences(app, make_default_preferences()));

  constexpr int writer_count = 6;
  // Six writers with 150 saves each make 900 replacements of the same file while the reader runs.
  constexpr int saves_per_writer = 150;
  std::atomic<bool> writing{true};
  std::atomic<int> failed_saves{0};
  std::atomic<int> bad_reads{0};
  std::atomic<int> reads{0};

  std::thread reader([&] {
    while (writing.load()) {
      const auto loaded = load_preferences_file(path);
      ++reads;
      // Only two kinds of channel text are ever saved: "stable" from the first save and "writer-"
      // with a suffix from the threads. Anything else, or a failed load, means the reader saw an
      // incomplete file.
      if (!loaded || (!loaded->preferences.update_channel.starts_with("writer-") &&
                      loaded->preferences.update_channel != "stable")) {
        ++bad_reads;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int writer = 0; writer < writer_count; ++writer) {
    // The writer number is captured by value, because the loop variable changes while the threads
    // run.
    writers.emplace_back([&, writer] {
      for (int save = 0; save < saves_per_writer; ++save) {
        // Each writer's channel text has its own length, so a torn file would not parse.
        DesktopPreferences preferences{save % 2 == 0, true, false,
                                       "writer-" + std::to_string(writer) + std::string(writer * 7, 'x')};
        // The channel text runs from 8 characters for writer 0 to 43 for writer 5, whose suffix is
        // 5 * 7 = 35 letters. Failures are only counted here and checked once, after all threads
        // have ended.
        if (!save_preferences(app, preferences)) ++failed_saves;
      }
    });
  }
  // The order matters: the reader must run until the last writer is done, and it leaves its loop
  // only once the flag is cleared. Joining it before that would wait forever.
  for (auto& writer : writers) writer.join();
  writing = false;
  reader.join();

  EXPECT_EQ(failed_saves.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_TRUE(load_preferences(app));
  // Each of the savers must have renamed its own temporary file, so none is left after 900 saves.
  EXPECT_TRUE(temp_files_in(app.app_data_dir()).empty());
}

// The argument follows the same rules for the four settings as the file does, but its schema is an
// extra key like any other: the number 5 is ignored here, while a numeric schema makes a file
// invalid.
TEST(Preferences, CommandArgumentNeedsAllFourKeys) {
  const struct {
    std::string name;
    std::string json;
    std::optional<DesktopPreferences> expected;
  } cases[] = {
      {"all four", R"({"launchAtLogin":true,"notifications":false,"hideOnClose":true,"updateChannel":"beta"})",
       DesktopPreferences{true, false, true, "beta"}},
      {"extra keys ignored", R"({"schema":5,"x":[1],"launchAtLogin":false,"notifications":true,"hideOnClose":false,"updateChannel":"alpha"})",
       DesktopPreferences{false, true, false, "alpha"}},
      {"missing launchAtLogin", R"({"notifications":false,"hideOnClose":true,"updateChannel":"beta"})", std::nullopt},
      {"missing notifications", R"({"launchAtLogin":true,"hideOnClose":true,"updateChannel":"beta"})", std::nullopt},
      {"missing hideOnClose", R"({"launchAtLogin":true,"notifications":false,"updateChannel":"beta"})", std::nullopt},
      {"missing updateChannel", R"({"launchAtLogin":true,"notifications":false,"hideOnClose":true})", std::nullopt},
      {"boolean as text", R"({"launchAtLogin":"yes","notifications":false,"hideOnClose":true,"updateChannel":"beta"})", std::nullopt},
      {"boolean as number", R"({"launchAtLogin":true,"notifications":0,"hideOnClose":true,"updateChannel":"beta"})", std::nullopt},
      {"channel null", R"({"launchAtLogin":true,"notifications":false,"hideOnClose":true,"updateChannel":null})", std::nullopt},
      {"channel a number", R"({"launchAtLogin":true,"notifications":false,"hideOnClose":true,"updateChannel":1})", std::nullopt},
      {"an array", R"([true,false,true,"beta"])", std::nullopt},
      {"null", "null", std::nullopt},
  };
  for (const auto& test : cases) {
    // Every text in the table is valid JSON, so parse() does not throw and each expected failure
    // comes from the shape of the value, not from its syntax.
    const auto preferences = desktop_preferences_from_json(nlohmann::json::parse(test.json));
    if (!test.expected) {
      EXPECT_FALSE(preferences) << test.name;
      if (!preferences) {
        EXPECT_FALSE(preferences.error().empty()) << test.name;
      }
      continue;
    }
    ASSERT_TRUE(preferences) << test.name << ": " << preferences.error();
    EXPECT_EQ(*preferences, *test.expected) << test.name;
  }
  // The plain nlohmann::json object sorts its keys, which would put hideOnClose first. The
  // expected text therefore holds only while the function returns a type that keeps the order of
  // insertion.
  EXPECT_EQ(desktop_preferences_to_json({true, false, true, "beta"}).dump(),
            R"({"launchAtLogin":true,"notifications":false,"hideOnClose":true,"updateChannel":"beta"})");
}

}  // namespace
}  // namespace tavren
