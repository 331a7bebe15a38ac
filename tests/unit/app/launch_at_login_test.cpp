// Launch at login as an XDG autostart entry: where it lives, how the Exec line quotes the path, and
// that enabling writes it, disabling removes it and reading tells what is really there.
#include "app/launch_at_login.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace tavren {
namespace {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LaunchAtLogin, ExecArgumentsAreQuotedByTheDesktopEntryRules) {
  const struct {
    std::string_view argument;
    std::optional<std::string> value;  // as written in the file
  } cases[] = {
      {"/opt/orvel/orvel-tavren-desktop", R"("/opt/orvel/orvel-tavren-desktop")"},
      {"/home/a b/app", R"("/home/a b/app")"},
      {R"(/x/"q"/app)", R"("/x/\\"q\\"/app")"},
      {"/x/$HOME/`id`/app", R"("/x/\\$HOME/\\`id\\`/app")"},
      {R"(/x\y/app)", R"("/x\\\\y/app")"},
      {"/x/100%/app", R"("/x/100%%/app")"},
      {"/x/caf\xc3\xa9/app", "\"/x/caf\xc3\xa9/app\""},
      {"/x/line\nbreak", std::nullopt},
      {"/x/tab\there", std::nullopt},
      {"/x/\xff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(quote_exec_argument(item.argument), item.value) << item.argument;
  }
}

TEST(LaunchAtLogin, TheEntryLivesInTheConfigHomesAutostartFolder) {
  {
    testing::ScopedVariable config("XDG_CONFIG_HOME", "/tmp/cfg");
    EXPECT_EQ(autostart_entry_path("org.orvel.tavren.desktop"),
              std::filesystem::path("/tmp/cfg/autostart/org.orvel.tavren.desktop.desktop"));
    EXPECT_EQ(autostart_entry_path("../evil"), std::nullopt);
    EXPECT_EQ(autostart_entry_path(""), std::nullopt);
  }
  testing::ScopedVariable relative("XDG_CONFIG_HOME", "relative/cfg");
  testing::ScopedVariable home("HOME", "/home/someone");
  EXPECT_EQ(autostart_entry_path("org.orvel.tavren.desktop"),
            std::filesystem::path("/home/someone/.config/autostart/org.orvel.tavren.desktop.desktop"));
}

TEST(LaunchAtLogin, EnableWritesTheEntryDisableRemovesItAndReadingSeesTheFile) {
  testing::TempDir dir;
  const auto entry = dir.path() / "config" / "autostart" / "org.orvel.tavren.desktop.desktop";
  const std::filesystem::path executable = "/opt/Orvel Tavren/orvel-tavren-desktop";
  XdgAutostartEntry autostart(entry, executable, "Orvel Tavren Desktop");

  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_TRUE(autostart.disable()) << "removing an entry that is not there is no failure";
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(file_text(entry),
            "[Desktop Entry]\nType=Application\nName=Orvel Tavren Desktop\n"
            "Exec=\"/opt/Orvel Tavren/orvel-tavren-desktop\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_TRUE(autostart.is_enabled());
  ASSERT_TRUE(autostart.enable()) << "enabling twice keeps one entry";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()),
                          std::filesystem::directory_iterator()),
            1);

  // An entry someone else changed does not start this application.
  std::ofstream(entry) << "[Desktop Entry]\nExec=/usr/bin/other\n";
  EXPECT_FALSE(autostart.is_enabled());

  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(autostart.is_enabled());
}

TEST(LaunchAtLogin, FailuresAreTextsAndLeaveNoEntry) {
  testing::TempDir dir;
  // The autostart "folder" is a file: nothing can be created under it.
  std::ofstream(dir.path() / "autostart") << "not a folder";
  XdgAutostartEntry blocked(dir.path() / "autostart" / "app.desktop", "/opt/app", "App");
  const auto enabled = blocked.enable();
  ASSERT_FALSE(enabled);
  EXPECT_FALSE(enabled.error().empty());

  XdgAutostartEntry unwritable(dir.path() / "app.desktop", "/opt/line\nbreak", "App");
  EXPECT_EQ(unwritable.enable(),
            std::unexpected(std::string("The application's path cannot be written into an autostart entry.")));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "app.desktop"));
}

}  // namespace
}  // namespace tavren
