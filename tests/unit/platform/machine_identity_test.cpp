// The Linux machine identity: the first machine-id file that names one.
#include "platform/machine_identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "support/temp_dir.h"

namespace tavren::platform {
namespace {

namespace fs = std::filesystem;

// The order of the list is the order of preference. A file that is missing or unusable does not
// end the search; it passes to the next, and there is no identity only when none of them gives
// one.
TEST(MachineIdentityTest, TheFirstFileThatNamesAnIdentityGivesIt) {
  struct Case {
    const char* name;
    std::optional<std::string> first;  // none: the file is missing
    std::optional<std::string> second;
    std::optional<std::string> identity;
  };
  // White space is trimmed before the test for emptiness, so " \n\t" counts as empty. The file of
  // 5000 characters is skipped whole, not cut to a usable length.
  const Case cases[] = {
      {"the first file, trimmed", "3d1219c7c4c5404aaa1f6d2a48adfda4\n", "ffff", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {"the first missing", std::nullopt, " 0123abcd \n", "0123abcd"},
      {"the first empty", "", "0123abcd\n", "0123abcd"},
      {"the first only white space", " \n\t", "0123abcd", "0123abcd"},
      {"the first not UTF-8", "\xff\xfe\n", "0123abcd", "0123abcd"},
      {"the first too large", std::string(5000, 'a'), "0123abcd", "0123abcd"},
      {"neither", std::nullopt, "\n", std::nullopt},
  };
  for (const auto& test : cases) {
    testing::TempDir folder;
    // A fresh folder for each case, so a file from an earlier case cannot stand in for one that
    // should be missing.
    const std::vector<fs::path> files = {folder / "machine-id", folder / "dbus-machine-id"};
    // No value leaves the file uncreated, while an empty string creates an empty file; the two are
    // separate cases.
    if (test.first) std::ofstream(files[0], std::ios::binary) << *test.first;
    if (test.second) std::ofstream(files[1], std::ios::binary) << *test.second;
    EXPECT_EQ(machine_identity_from_files(files), test.identity) << test.name;
  }
}

// Something exists at the first path but cannot be read as a file, and that too must lead on to
// the second.
TEST(MachineIdentityTest, AFolderInPlaceOfTheFileIsPassedOver) {
  testing::TempDir folder;
  fs::create_directory(folder / "machine-id");
  std::ofstream(folder / "dbus-machine-id") << "0123abcd\n";
  const std::vector<fs::path> files = {folder / "machine-id", folder / "dbus-machine-id"};
  EXPECT_EQ(machine_identity_from_files(files), "0123abcd");
}

// The name depends on the machine running the test, so only its presence can be checked.
TEST(MachineIdentityTest, ThisComputerHasAHostName) {
  const auto name = host_name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace tavren::platform
