/*
 * Checks the path helpers against the real process, environment and file system. The data folder
 * test sets variables for one table row at a time and compares the answer with a fixed path or
 * with the account's home from the password database. The file tests build entries of several
 * kinds in a temporary directory and ask about each by path.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.h"

#include "unit/platform/scoped_environment.h"

namespace tavren::platform {
namespace {

using testing::TempDir;

using testing::ScopedVariable;

// Reads the home from the password database, not from HOME, so it stays a valid expected value
// while a test changes HOME.
std::filesystem::path account_home() { return getpwuid(getuid())->pw_dir; }

TEST(PathsTest, ExecutablePathIsThisTestProgram) {
  auto path = current_executable_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "tavren_platform_tests");
  EXPECT_EQ(current_executable_dir(), path->parent_path());
}

TEST(PathsTest, RoamingDataFolderFollowsTheXdgDataHome) {
  struct Case {
    const char* name;
    const char* data_home;
    const char* home;
    std::optional<std::filesystem::path> expected;
  };
  // A null pointer leaves the variable unset and "" sets it to nothing; both must fall through to
  // the next source. A relative value is skipped the same way: "relative/data" with
  // HOME=/home/user gives /home/user/.local/share.
  const Case cases[] = {
      {"absolute data home", "/data/home", "/home/user", std::filesystem::path("/data/home")},
      {"no data home", nullptr, "/home/user", std::filesystem::path("/home/user/.local/share")},
      {"empty data home", "", "/home/user", std::filesystem::path("/home/user/.local/share")},
      {"relative data home ignored", "relative/data", "/home/user", std::filesystem::path("/home/user/.local/share")},
      {"no HOME: the account's home", nullptr, nullptr, account_home() / ".local/share"},
      {"empty HOME: the account's home", nullptr, "", account_home() / ".local/share"},
  };
  for (const auto& test : cases) {
    ScopedVariable data_home("XDG_DATA_HOME", test.data_home);
    ScopedVariable home("HOME", test.home);
    EXPECT_EQ(roaming_data_folder(), test.expected) << test.name;
  }
}

TEST(PathsTest, RunnableProgramsAreExecutableRegularFiles) {
  TempDir dir;
  std::ofstream(dir / "program") << "#!/bin/sh\n";
  std::filesystem::permissions(dir / "program", std::filesystem::perms::owner_all);
  std::ofstream(dir / "plain") << "text";
  std::filesystem::permissions(dir / "plain", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::create_symlink(dir / "program", dir / "link");
  std::filesystem::create_directory(dir / "folder");
  // The fifo and the folder carry execute permission, so a check of the permission bits alone
  // would accept them.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0700), 0);

  struct Case {
    const char* name;
    std::filesystem::path path;
    bool runnable;
  };
  const Case cases[] = {
      {"executable file", dir / "program", true},
      {"file without execute permission", dir / "plain", false},
      {"link to an executable (not resolved here)", dir / "link", false},
      {"directory", dir / "folder", false},
      {"fifo with execute permission", dir / "fifo", false},
      {"missing", dir / "missing", false},
  };
  for (const auto& test : cases) EXPECT_EQ(is_runnable_program(test.path), test.runnable) << test.name;
}

TEST(PathsTest, CanonicalPathResolvesLinksAndFailsForMissingPaths) {
  TempDir dir;
  std::ofstream(dir / "target") << "x";
  std::filesystem::create_symlink(dir / "target", dir / "link");
  // The temporary directory may itself lie below a link, so the expected path starts from its
  // resolved form.
  auto real_dir = std::filesystem::canonical(dir.path());
  EXPECT_EQ(canonical_path(dir / "link"), real_dir / "target");
  EXPECT_EQ(canonical_path(dir / "missing"), std::nullopt);
  EXPECT_EQ(canonical_path(""), std::nullopt);
}

}  // namespace
}  // namespace tavren::platform
