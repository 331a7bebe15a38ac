// The three update state files must survive a writer that dies at any moment and writers that
// race each other: a reader always finds the old or a new complete record.

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/state_file.h"
#include "support/temp_dir.h"
#include "update_test_files.h"
#include "updates/core_update/managed.h"
#include "updates/core_update/support.h"
#include "updates/desktop_update/state.h"

namespace tavren {
namespace {

using testing::TempDir;

// One state file: how to write the record numbered n, and which number (if any) a read finds.
struct StateFileKind {
  std::string name;
  std::string file_name;
  std::function<bool(const std::filesystem::path&, int)> write;
  std::function<std::string(int)> text;  // the file text of record n
  std::function<std::optional<int>(const std::filesystem::path&)> read;
};

// Absent and empty text both mean that no record was found. Other text goes to std::stoi, which
// throws when no number leads it, so a garbled value ends the test loudly instead of passing as a
// missing record.
std::optional<int> number_in(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return std::stoi(*text);
}

// The number travels in the field that the reader gets back as installed_at, so record 7 reads as
// 7. The other fields are the same in every record.
ManagedCorePointer pointer_number(int n) {
  return {"orvel-tavren-core-install.v1", "3.0.193", std::string(40, 'a'), std::string(managed_core_target),
          managed_relative_path("3.0.193"), std::string(64, 'b'), std::to_string(n)};
}

// Here the number is carried by the field that is read back as last_version.
PersistentUpdateState core_state_number(int n) { return {"", "2025-01-02T03:04:05+00:00", {}, std::to_string(n), {}}; }

PersistentDesktopUpdateState desktop_state_number(int n) {
  return {"", "2025-01-02T03:04:05+00:00", "update-available", std::to_string(n), std::to_string(n)};
}

// Pairs the three record types with the same four operations, so that a test can loop over them
// without knowing which one it handles.
std::vector<StateFileKind> state_file_kinds() {
  return {
      {"managed pointer", "current.json",
       [](const auto& path, int n) { return write_managed_core_pointer(path, pointer_number(n)).has_value(); },
       [](int n) { return serialize_managed_core_pointer(pointer_number(n)); },
       [](const auto& path) -> std::optional<int> {
         // The result has two layers, the outcome of the read and a pointer that may be absent.
         // Both must hold before installed_at is reached.
         const auto read = read_managed_core_pointer(path);
         if (!read || !*read) return std::nullopt;
         return number_in((*read)->installed_at);
       }},
      {"Core update state", "update-state.json",
       [](const auto& path, int n) { return write_core_update_state(path, core_state_number(n)).has_value(); },
       [](int n) { return serialize_core_update_state(core_state_number(n)); },
       [](const auto& path) -> std::optional<int> {
         const auto read = read_core_update_state(path);
         if (!read) return std::nullopt;
         return number_in(read->last_version);
       }},
      {"Desktop update state", "desktop-update-state.json",
       [](const auto& path, int n) { return write_desktop_update_state_file(path, desktop_state_number(n)).has_value(); },
       [](int n) { return serialize_desktop_update_state(desktop_state_number(n)); },
       [](const auto& path) { return number_in(read_desktop_update_state_file(path).last_known_latest); }},
  };
}

TEST(StateFileDurability, ACrashBeforeTheRenameLeavesTheOldFileIntact) {
  for (const auto& kind : state_file_kinds()) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const auto path = dir / kind.file_name;
    ASSERT_TRUE(kind.write(path, 1));
    const std::string old_text = testing::read_file(path);

    // The writer got as far as its temporary file, complete or cut short, and then died.
    ASSERT_TRUE(write_temp_beside(path, kind.text(2)));
    // Only the first 20 characters of record 3 are written. Since 1, 2 and 3 differ, a reader that
    // picked up a temporary file could not be mistaken for one that found the old record.
    ASSERT_TRUE(write_temp_beside(path, kind.text(3).substr(0, 20)));
    EXPECT_EQ(testing::read_file(path), old_text);
    EXPECT_EQ(kind.read(path), 1);

    // Left-over temporary files do not stand in the way of the next write.
    ASSERT_TRUE(kind.write(path, 4));
    EXPECT_EQ(kind.read(path), 4);
  }
}

TEST(StateFileDurability, AWriterKilledAtAnyMomentLeavesACompleteFile) {
  // The fixed seed repeats the same list of delays on each run, though the scheduler still decides
  // where a kill lands.
  std::mt19937 random(20250102);
  for (const auto& kind : state_file_kinds()) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const auto path = dir / kind.file_name;
    // Record 0 must be in place before the first fork. Without it, a child killed before its first
    // rename would leave no file, and the check would fail for the wrong reason.
    ASSERT_TRUE(kind.write(path, 0));
    for (int round = 0; round < 12; ++round) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The loop has no end, so the child never returns into the test framework and never runs
        // the destructor of the TempDir it shares with its parent.
        for (int n = 1;; ++n) kind.write(path, n);
      }
      // The kill comes 200 to 6000 microseconds after the fork, which spreads it over the steps of
      // a write.
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(200, 6000)(random)));
      ::kill(child, SIGKILL);
      // Waiting for the child makes sure it is gone before the file is read and before the next
      // round forks.
      int status = 0;
      ::waitpid(child, &status, 0);
      // How far the child counted is unknown, so the check asks for some number and not for a
      // particular one.
      EXPECT_TRUE(kind.read(path).has_value()) << "round " << round << ": the file is not a complete record";
    }
  }
}

TEST(StateFileDurability, ConcurrentWritersNeverLeaveAPartialFile) {
  constexpr int writers = 4;
  constexpr int writes_each = 25;
  for (const auto& kind : state_file_kinds()) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const auto path = dir / kind.file_name;
    ASSERT_TRUE(kind.write(path, 0));

    std::atomic<bool> done = false;
    std::atomic<int> failed_writes = 0;
    std::atomic<int> bad_reads = 0;
    // The reader starts before the writers and reads without a pause until done is set. Record 0
    // is already there, so even its first read must find a number.
    std::thread reader([&] {
      while (!done.load()) {
        if (!kind.read(path)) ++bad_reads;
      }
    });
    std::vector<std::thread> threads;
    for (int writer = 0; writer < writers; ++writer) {
      threads.emplace_back([&, writer] {
        for (int n = 0; n < writes_each; ++n) {
          // Writer 2 writes the numbers 51 to 75, and the four writers together cover 1 to 100
          // without overlap. None of them writes 0 again.
          if (!kind.write(path, 1 + writer * writes_each + n)) ++failed_writes;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // Set only after the writers are joined, so the reader keeps watching through the last write.
    done = true;
    reader.join();

    EXPECT_EQ(failed_writes.load(), 0);
    EXPECT_EQ(bad_reads.load(), 0) << "a reader saw a partial or missing file";
    const auto last = kind.read(path);
    ASSERT_TRUE(last);
    // The order of the last renames is open, so any number from 1 up is right. A 0 would mean that
    // no write had replaced the first record.
    EXPECT_GE(*last, 1);
    EXPECT_TRUE(testing::temp_files_in(dir.path()).empty()) << "writers left temporary files";
  }
}

}  // namespace
}  // namespace tavren
