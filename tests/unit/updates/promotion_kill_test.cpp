// A promotion killed (SIGKILL) at any moment, or cut off by a power cut, never leaves a pointer
// that names a missing, empty or unverified Core, and the next promotion completes. The promotion
// runs in a process of its own (promotion_child): killed at random moments over a 32 MiB Core;
// killed by strace at each system call it makes, one run per call; and traced by strace, whose
// order of flushes and renames shows what a power cut at any point would keep.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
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

pid_t spawn(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

pid_t start_child(const fs::path& app_data, const fs::path& source, const std::string& digest) {
  return spawn({TAVREN_PROMOTION_CHILD, app_data.string(), source.string(), digest});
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

// A Core of `blocks` times 64 KiB of random bytes; gives its digest.
std::string write_core(const fs::path& source, int blocks) {
  std::mt19937_64 random(7);
  std::ofstream out(source, std::ios::binary);
  std::vector<std::uint64_t> block(8192);
  for (int index = 0; index < blocks; ++index) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  out.close();
  fs::permissions(source, fs::perms::owner_all);
  return platform::sha256_file_hex(source).value();
}

TEST(PromotionKill, AKilledPromotionNeverLeavesAPointerToAMissingOrUnverifiedCore) {
  testing::TempDir folder;
  const fs::path source = folder.path() / "orvel-tavren";
  const std::string digest = write_core(source, 512);  // 32 MiB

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

// The system calls of a promotion, under strace (-y names each descriptor's file).
constexpr const char* strace_program = "/usr/bin/strace";
constexpr const char* traced_calls = "openat,write,fsync,fdatasync,rename,renameat,renameat2,mkdir,mkdirat,fchmod,close";

// One system call of the trace: its name, the file of its first descriptor (-y) and its quoted
// path arguments.
struct TracedCall {
  std::string name;
  std::string descriptor_file;
  std::vector<std::string> paths;
  bool succeeded = false;
};

std::vector<TracedCall> read_trace(const fs::path& log) {
  std::vector<TracedCall> calls;
  std::ifstream in(log);
  const std::regex line_form(R"(^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+).*$)");
  const std::regex descriptor_form(R"(^(?:AT_FDCWD|\d+)<([^>]*)>)");
  const std::regex quoted_form(R"re("([^"]*)")re");
  // A call that another thread interrupted comes in two lines; they are joined first.
  const std::regex unfinished_form(R"(^(\d+)\s+(.*) <unfinished \.\.\.>$)");
  const std::regex resumed_form(R"(^(\d+)\s+<\.\.\. \w+ resumed>(.*)$)");
  std::map<std::string, std::string> pending;
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (std::regex_match(line, match, unfinished_form)) {
      pending[match[1]] = match[2];
      continue;
    }
    if (std::regex_match(line, match, resumed_form)) line = match[1].str() + " " + pending[match[1]] + match[2].str();
    if (!std::regex_match(line, match, line_form)) continue;
    TracedCall call{match[1], {}, {}, match[3] != "-1" && !match[3].str().starts_with("-")};
    const std::string arguments = match[2];
    if (std::smatch descriptor; std::regex_search(arguments, descriptor, descriptor_form)) {
      call.descriptor_file = descriptor[1];
    }
    for (auto it = std::sregex_iterator(arguments.begin(), arguments.end(), quoted_form); it != std::sregex_iterator();
         ++it) {
      call.paths.push_back((*it)[1]);
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

bool is_rename(const TracedCall& call) { return call.name.starts_with("rename"); }

// The index of the first successful call at or after `from` that matches, or -1.
template <typename Match>
long find_call(const std::vector<TracedCall>& calls, Match match, long from = 0) {
  for (long index = std::max(from, 0L); index < static_cast<long>(calls.size()); ++index) {
    if (calls[static_cast<std::size_t>(index)].succeeded && match(calls[static_cast<std::size_t>(index)])) return index;
  }
  return -1;
}

bool renamed_to(const TracedCall& call, const fs::path& target) {
  return is_rename(call) && !call.paths.empty() && call.paths.back() == target.string();
}

bool synced(const TracedCall& call, const fs::path& file) {
  return (call.name == "fsync" || call.name == "fdatasync") && call.descriptor_file == file.string();
}

// What a power cut keeps is what was flushed: a file's bytes once the file was synced, a name in
// a folder (a creation or a rename) once the folder was synced. The pointer may therefore be
// renamed into place only when its own bytes, the Core's bytes and every folder entry on the way
// to the Core were flushed, in that order after the step that made each one.
void expect_power_cut_safe_order(const std::vector<TracedCall>& calls, const CoreUpdatePaths& paths, bool copied) {
  const fs::path root = fs::canonical(paths.root);
  const fs::path version_folder = root / "versions" / "3.0.193";
  const fs::path executable = version_folder / "orvel-tavren";
  const long pointer_renamed = find_call(calls, [&](const TracedCall& call) { return renamed_to(call, paths.pointer); });
  ASSERT_GE(pointer_renamed, 0) << "the pointer was never renamed into place";
  const std::string pointer_temp = calls[static_cast<std::size_t>(pointer_renamed)].paths.front();
  const long pointer_synced =
      find_call(calls, [&](const TracedCall& call) { return synced(call, pointer_temp); });
  EXPECT_GE(pointer_synced, 0);
  EXPECT_LT(pointer_synced, pointer_renamed) << "the pointer's bytes were not on disk before its rename";

  long core_in_place = 0;  // where the Core got its name in the version folder
  if (copied) {
    const fs::path destination = paths.root / "versions" / "3.0.193" / "orvel-tavren";
    core_in_place = find_call(calls, [&](const TracedCall& call) { return renamed_to(call, destination); });
    ASSERT_GE(core_in_place, 0) << "the copy was never renamed into place";
    const std::string partial = calls[static_cast<std::size_t>(core_in_place)].paths.front();
    const long partial_synced = find_call(calls, [&](const TracedCall& call) { return synced(call, partial); });
    EXPECT_GE(partial_synced, 0) << "the copy's bytes were never flushed";
    EXPECT_LT(partial_synced, core_in_place) << "the copy was renamed before its bytes were on disk";
  } else {
    const long core_synced = find_call(calls, [&](const TracedCall& call) { return synced(call, executable); });
    EXPECT_GE(core_synced, 0) << "a copy found in place was not flushed before the pointer named it";
    EXPECT_LT(core_synced, pointer_renamed);
  }
  for (const fs::path& folder : {version_folder, root / "versions", root}) {
    const long folder_synced =
        find_call(calls, [&](const TracedCall& call) { return synced(call, folder); }, core_in_place);
    EXPECT_GE(folder_synced, 0) << folder << " was not flushed after the Core got its name";
    EXPECT_LT(folder_synced, pointer_renamed) << folder << " was flushed only after the pointer named the Core";
  }
  const long root_synced_after =
      find_call(calls, [&](const TracedCall& call) { return synced(call, root); }, pointer_renamed);
  EXPECT_GE(root_synced_after, 0) << "the pointer's rename was never flushed";
}

// A small Core (256 KiB, so that every step is a handful of calls) promoted under strace.
class TracedPromotionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(strace_program, X_OK) != 0) GTEST_SKIP() << "no strace";
#if defined(__SANITIZE_ADDRESS__)
    // The leak checker stops with a fatal error in a process that runs under ptrace; the test build
    // runs these cases.
    GTEST_SKIP() << "the leak checker cannot run under strace";
#endif
    digest_ = write_core(source_, 4);
  }
  // The promotion into `app_data` under strace with these options; gives its wait status.
  int traced_promotion(const fs::path& app_data, std::vector<std::string> options) const {
    std::vector<std::string> command{strace_program, "-f", "-qq"};
    // A leak check stops the process's threads through ptrace, which a process strace traces cannot
    // take; the untraced promotions above check for leaks.
    const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
    command.insert(command.end(),
                   {"-E", std::string("ASAN_OPTIONS=") + (sanitizer_options ? sanitizer_options : "") + ":detect_leaks=0"});
    command.insert(command.end(), options.begin(), options.end());
    command.insert(command.end(), {TAVREN_PROMOTION_CHILD, app_data.string(), source_.string(), digest_});
    const pid_t child = spawn(std::move(command));
    EXPECT_GT(child, 0);
    return child > 0 ? wait_child(child) : -1;
  }

  testing::TempDir folder_;
  fs::path source_ = folder_.path() / "orvel-tavren";
  std::string digest_;
  fs::path log_ = folder_.path() / "trace.log";
};

TEST_F(TracedPromotionTest, ThePointerIsRenamedOnlyAfterEverythingItNamesIsOnDisk) {
  const fs::path app_data = folder_.path() / "app";
  fs::create_directories(app_data);
  const CoreUpdatePaths paths = core_update_paths_in(fs::canonical(app_data));
  const std::vector<std::string> trace{"-y", "-o", log_.string(), "-e", std::string("trace=") + traced_calls};

  // A fresh promotion, which copies.
  ASSERT_EQ(traced_promotion(fs::canonical(app_data), trace), 0);
  expect_power_cut_safe_order(read_trace(log_), paths, true);
  // A start that finds the copy in place and no pointer: a promotion cut off after the copy.
  fs::remove(paths.pointer);
  ASSERT_EQ(traced_promotion(fs::canonical(app_data), trace), 0);
  expect_power_cut_safe_order(read_trace(log_), paths, false);
}

TEST_F(TracedPromotionTest, KilledAtEverySystemCallItMakesThePromotionNeverLeavesADanglingPointer) {
  // How often the promotion makes each call, from one whole traced run.
  ASSERT_EQ(traced_promotion(folder_.path() / "counting",
                             {"-o", log_.string(), "-e", std::string("trace=") + traced_calls}),
            0);
  std::map<std::string, int> counts;
  for (const auto& call : read_trace(log_)) ++counts[call.name];
  ASSERT_GT(counts["fsync"], 0);

  int kills = 0;
  for (const auto& [name, count] : counts) {
    for (int when = 1; when <= count; ++when) {
      // Each kill starts over from the same state: a runtime folder without a pointer.
      const fs::path app_data = folder_.path() / ("app-" + name + "-" + std::to_string(when));
      const CoreUpdatePaths paths = core_update_paths_in(app_data);
      const int status = traced_promotion(app_data, {"-o", "/dev/null", "-e", "trace=" + name, "-e",
                                                     "inject=" + name + ":signal=SIGKILL:when=" + std::to_string(when)});
      if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) ++kills;
      expect_no_dangling_pointer(paths, when);
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "killed at " << name << " number " << when;
        return;
      }
      // The next start promotes.
      ASSERT_EQ(wait_child(start_child(app_data, source_, digest_)), 0) << name << " " << when;
      expect_no_dangling_pointer(paths, when);
      fs::remove_all(app_data);
    }
  }
  EXPECT_GT(kills, 10) << "the injected kills did not stop the promotion";
}

}  // namespace
}  // namespace tavren
