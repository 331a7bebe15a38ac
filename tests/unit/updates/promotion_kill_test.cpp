// A promotion killed (SIGKILL) at random moments never leaves a pointer that names a missing or
// unverified Core, and the next promotion completes. The promotion runs in a process of its own
// (promotion_child) over a 32 MiB Core, so that the kills land in every step of it.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "platform/file_digest.h"
#include "support/temp_dir.h"
#include "updates/core_update/managed.h"
#include "updates/core_update/promotion.h"
#include "updates/core_update/support.h"

extern char** environ;

namespace tavren {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

pid_t start_child(const fs::path& app_data, const fs::path& source, const std::string& digest) {
  std::string program = TAVREN_PROMOTION_CHILD, data = app_data.string(), core = source.string(), hex = digest;
  char* argv[] = {program.data(), data.data(), core.data(), hex.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// The invariant: no pointer, or one that reads and names an existing Core with its digest.
void expect_no_dangling_pointer(const CoreUpdatePaths& paths, int run) {
  if (!fs::exists(paths.pointer)) return;
  auto pointer = read_managed_core_pointer(paths.pointer);
  ASSERT_TRUE(pointer && *pointer) << "run " << run << ": the pointer does not read";
  const auto executable = managed_core_executable_path(paths, **pointer);
  EXPECT_TRUE(verify_file_digest(executable, (*pointer)->sha256)) << "run " << run << ": " << executable;
}

TEST(PromotionKill, AKilledPromotionNeverLeavesAPointerToAMissingOrUnverifiedCore) {
  testing::TempDir folder;
  const fs::path source = folder.path() / "orvel-tavren";
  {
    std::mt19937_64 random(7);
    std::ofstream out(source, std::ios::binary);
    std::vector<std::uint64_t> block(8192);
    for (int blocks = 0; blocks < 512; ++blocks) {  // 32 MiB
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  fs::permissions(source, fs::perms::owner_all);
  const std::string digest = platform::sha256_file_hex(source).value();

  // How long one whole promotion takes here, copy included.
  const fs::path timing = folder.path() / "timing";
  const auto started = Clock::now();
  ASSERT_EQ(wait_child(start_child(timing, source, digest)), 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);

  const fs::path app_data = folder.path() / "app";
  const CoreUpdatePaths paths = core_update_paths_in(app_data);
  const fs::path managed = paths.versions / "3.0.193" / "orvel-tavren";
  std::mt19937 random(20);
  for (int run = 0; run < 20; ++run) {
    // Every other run starts from a broken copy and no pointer (a start whose promotion did not
    // finish), so that the copy itself gets killed too; any pointer found afterwards is this run's.
    if (run % 2 == 1 && fs::exists(managed)) {
      fs::resize_file(managed, fs::file_size(managed) / 2);
      fs::remove(paths.pointer);
    }
    const auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<long long>(0, whole.count() + whole.count() / 5)(random));
    const pid_t child = start_child(app_data, source, digest);
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    wait_child(child);
    expect_no_dangling_pointer(paths, run);
  }

  // The next start promotes.
  ASSERT_EQ(wait_child(start_child(app_data, source, digest)), 0);
  expect_no_dangling_pointer(paths, 20);
  EXPECT_TRUE(verify_file_digest(managed, digest));
}

}  // namespace
}  // namespace tavren
