/*
 * Checks two ways of reading a file, hashing it whole and loading it under a size cap. Both must
 * refuse anything that is not a regular file and report why through an error code. The files are
 * created in a temporary folder that each test owns.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/file_digest.h"
#include "platform/file_reading.h"
#include "support/temp_dir.h"

namespace tavren::platform {
namespace {

using testing::TempDir;

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(FileDigestTest, Sha256OfKnownContents) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string digest;
  };
  // The million bytes make 15 full blocks of 65536 and a last one of 16960, so the digest is right
  // only if state carries over between reads and the short final block is counted by its real
  // length.
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // More than one 64 KiB read: one million 'a'.
      {"million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& test : cases) {
    write_file(dir / test.name, test.content);
    EXPECT_EQ(sha256_file_hex(dir / test.name), test.digest) << test.name;
  }
}

TEST(FileReadingTest, OnlyRegularFilesAreRead) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // opening it must not wait for a writer
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::errc error;
  };
  // A folder and a fifo both exist, so they give invalid_argument and not the error for a missing
  // file.
  const Case cases[] = {
      {"missing", dir / "missing", std::errc::no_such_file_or_directory},
      {"directory", dir / "folder", std::errc::invalid_argument},
      {"fifo", dir / "fifo", std::errc::invalid_argument},
  };
  for (const auto& test : cases) {
    EXPECT_TRUE(sha256_file_hex(test.path).error() == test.error) << test.name;
    EXPECT_TRUE(read_small_file(test.path, 100).error() == test.error) << test.name;
  }
}

// The cap is inclusive: 100 bytes pass with a cap of 100. With 99 the call fails instead of
// returning the first 99 bytes, so a caller never gets a shortened file unawares.
TEST(FileReadingTest, SmallFilesAreReadUpToTheCap) {
  TempDir dir;
  write_file(dir / "file", std::string(100, 'x'));
  EXPECT_EQ(read_small_file(dir / "file", 100), std::string(100, 'x'));
  EXPECT_TRUE(read_small_file(dir / "file", 99).error() == std::errc::file_too_large);
}

}  // namespace
}  // namespace tavren::platform
