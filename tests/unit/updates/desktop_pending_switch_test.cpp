// The switch of an install root to a new version, pending until the new copy confirms its start:
// the record and the link on disk, what each copy does with it when it starts, and the watch of a
// real process (a copied program run from a version folder).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "updates/desktop_update/pending_switch.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr const char* old_folder = "orvel-tavren-desktop-3.0.96";
constexpr const char* new_folder = "orvel-tavren-desktop-3.0.97";

// An install root with two version folders and the "current" link on the old one, which is how it
// looks just before a switch.
class InstallRoot {
 public:
  InstallRoot() {
    fs::create_directories(root / old_folder);
    fs::create_directories(root / new_folder);
    // The link holds the bare folder name, relative to the root. Reading it back therefore gives a
    // name that can be compared directly with the two constants.
    fs::create_directory_symlink(old_folder, root / "current");
  }
  std::string current() const { return fs::read_symlink(root / "current").string(); }
  // Collects the top-level names into a set, since directory iteration has no fixed order.
  // Comparing the whole set catches leftovers as well as files removed by mistake.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) names.insert(entry.path().filename().string());
    return names;
  }
  void begin() const { ASSERT_TRUE(begin_pending_desktop_switch(root, old_folder, new_folder, "3.0.97")); }

  // Must be declared before the root path, which is computed from it. The directory is deleted
  // together with this object.
  TempDir temp;
  fs::path root = fs::canonical(temp.path());
};

TEST(DesktopPendingSwitch, TheNewCopyConfirmsAndClearsWhatIsBeyondThePreviousVersion) {
  InstallRoot install;
  // One folder older than the previous version and two working folders of earlier updates, all of
  // which the confirming start is expected to clear.
  for (const char* leftover : {"orvel-tavren-desktop-3.0.95", ".desktop-unpack-a1b2c3", ".desktop-update-d4e5f6"}) {
    fs::create_directories(install.root / leftover);
  }
  std::ofstream(install.root / "current.pending.Zx81Qa.json.tmp") << "{";
  // Matches none of the updater's own names and has to survive the clearing.
  std::ofstream(install.root / "notes.txt") << "the user's own";
  install.begin();
  EXPECT_EQ(install.current(), new_folder);
  EXPECT_EQ(read_pending_desktop_switch(install.root)->state, desktop_switch_pending);

  // The previous copy starting (by its own path) neither confirms nor clears anything.
  EXPECT_EQ(settle_desktop_switch(install.root, old_folder, 41).kind, DesktopSwitchOutcome::Kind::none);
  EXPECT_EQ(read_pending_desktop_switch(install.root)->state, desktop_switch_pending);
  EXPECT_TRUE(fs::exists(install.root / "orvel-tavren-desktop-3.0.95"));

  // The first start from the new folder confirms the switch and does the clearing. Version 3.0.96
  // stays as the previous copy, while 3.0.95, the working folders and the unfinished record go.
  const auto settled = settle_desktop_switch(install.root, new_folder, 42);
  EXPECT_EQ(settled.kind, DesktopSwitchOutcome::Kind::confirmed);
  EXPECT_EQ(settled.version, "3.0.97");
  // The record remains on disk as confirmed, with the process id that was passed in, because the
  // watcher learns of the confirmation by reading it.
  const auto record = read_pending_desktop_switch(install.root);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, desktop_switch_confirmed);
  EXPECT_EQ(record->confirmed_by, 42u);
  EXPECT_EQ(install.entries(),
            (std::set<std::string>{"current", "current.pending.json", "notes.txt", old_folder, new_folder}));

  // A confirmed record that outlived its watcher is removed at the next start.
  EXPECT_EQ(settle_desktop_switch(install.root, new_folder, 43).kind, DesktopSwitchOutcome::Kind::none);
  EXPECT_FALSE(read_pending_desktop_switch(install.root));
}

TEST(DesktopPendingSwitch, ARollbackRestoresThePreviousCopyWhichRemovesTheNewFolder) {
  InstallRoot install;
  install.begin();
  // The link goes back at once, but the record stays with its reason, so that the previous copy
  // can report the failure at its next start.
  ASSERT_TRUE(roll_back_desktop_switch(install.root, "The new version ended before it confirmed its start."));
  EXPECT_EQ(install.current(), old_folder);

  // The failed new copy, started by hand, does not take the rollback for itself.
  EXPECT_EQ(settle_desktop_switch(install.root, new_folder, 7).kind, DesktopSwitchOutcome::Kind::none);

  const auto settled = settle_desktop_switch(install.root, old_folder, 8);
  EXPECT_EQ(settled.kind, DesktopSwitchOutcome::Kind::rolled_back);
  // The version reported is the one that failed, 3.0.97, and not the copy that is running now.
  EXPECT_EQ(settled.version, "3.0.97");
  EXPECT_EQ(settled.reason, "The new version ended before it confirmed its start.");
  // Both the record and the folder of the failed version are gone, so the next start finds an
  // ordinary root.
  EXPECT_EQ(install.entries(), (std::set<std::string>{"current", old_folder}));
  // Once settled, a second rollback has nothing to act on.
  EXPECT_FALSE(roll_back_desktop_switch(install.root, "again"));
  EXPECT_EQ(install.current(), old_folder);
}

TEST(DesktopPendingSwitch, AbandoningARestartPutsTheRootBackAsItWas) {
  InstallRoot install;
  install.begin();
  abandon_pending_desktop_switch(install.root, new_folder);  // not the copy that switched: no change
  EXPECT_EQ(install.current(), new_folder);
  // Called for the copy that began the switch, this undoes all of it: the link returns to the old
  // folder, and the record and the new folder are removed.
  abandon_pending_desktop_switch(install.root, old_folder);
  EXPECT_EQ(install.current(), old_folder);
  EXPECT_EQ(install.entries(), (std::set<std::string>{"current", old_folder}));
}

TEST(DesktopPendingSwitch, RecordsThatNameFoldersOutsideTheRootAreNotActedOn) {
  // Covers a path that climbs out, the parent itself, an empty name, a nested path and the old
  // folder given as its own successor.
  for (const std::string next : {"../elsewhere", "..", "", "a/b", old_folder}) {
    SCOPED_TRACE(next);
    InstallRoot install;
    fs::create_directories(install.temp.path() / "elsewhere");
    EXPECT_FALSE(begin_pending_desktop_switch(install.root, old_folder, next, "3.0.97"));
    EXPECT_EQ(install.current(), old_folder);
    // Writes the record directly, past the refusal above, in the state that normally makes the
    // previous copy delete the new folder. Acting on it would remove something other than a new
    // version; in the last case, the old folder itself.
    ASSERT_TRUE(write_pending_desktop_switch(
        install.root, {std::string(desktop_pending_switch_schema), old_folder, next, "3.0.97",
                       std::string(desktop_switch_rolled_back), "reason", 0}));
    EXPECT_EQ(settle_desktop_switch(install.root, old_folder, 1).kind, DesktopSwitchOutcome::Kind::none);
    EXPECT_FALSE(roll_back_desktop_switch(install.root, "reason"));
    EXPECT_TRUE(fs::exists(install.temp.path() / "elsewhere"));
    EXPECT_TRUE(fs::exists(install.root / old_folder));
  }
}

// A process started from a version folder: a copy of sleep, standing in for a Desktop.
class Program {
 public:
  Program(const fs::path& folder, const char* seconds) {
    const auto executable = folder / "orvel-tavren-desktop";
    // Two programs may share a folder, so the copy is made only once. Overwriting an executable
    // that is already running would fail.
    if (!fs::exists(executable)) fs::copy_file("/bin/sleep", executable);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(executable.c_str(), executable.c_str(), seconds, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The child is reaped only in the destructor, so its process id cannot pass to another process
    // before this call, even if the program has already ended.
    fd_ = open_process_fd(static_cast<std::uint64_t>(pid_));
  }
  ~Program() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(fd_);
  }
  std::uint64_t pid() const { return static_cast<std::uint64_t>(pid_); }
  int fd() const { return fd_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// Writes the confirmation on behalf of a process, since the copied sleep program cannot settle the
// switch itself. The choice of process id decides whom the watcher sees as confirming.
void confirm_as(const fs::path& root, std::uint64_t pid) {
  auto record = read_pending_desktop_switch(root);
  ASSERT_TRUE(record);
  record->state = std::string(desktop_switch_confirmed);
  record->confirmed_by = pid;
  ASSERT_TRUE(write_pending_desktop_switch(root, *record));
}

TEST(DesktopStartWatch, OnlyTheWatchedProcessRunningTheNewCopyConfirms) {
  enum class Confirmer { none, watched, other };
  struct Case {
    const char* name;
    const char* folder;     // where the watched program runs from
    const char* seconds;    // how long it runs
    Confirmer confirmer;    // who writes the confirmation
    std::chrono::milliseconds timeout;
    DesktopStartWatch expected;
  };
  // Cases that should end by an event get a generous 30 seconds, and those that should time out
  // get 1500 ms, well below the 30 seconds their programs run. A duration of "0" makes the program
  // exit immediately.
  const Case cases[] = {
      {"the new copy confirms", new_folder, "30", Confirmer::watched, 30s, DesktopStartWatch::confirmed},
      {"a program of the previous folder confirms", old_folder, "30", Confirmer::watched, 1500ms,
       DesktopStartWatch::timed_out},
      {"another process of the new folder confirms", new_folder, "30", Confirmer::other, 1500ms,
       DesktopStartWatch::timed_out},
      {"nobody confirms", new_folder, "30", Confirmer::none, 1500ms, DesktopStartWatch::timed_out},
      {"the new copy ends at once", new_folder, "0", Confirmer::none, 30s, DesktopStartWatch::ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRoot install;
    install.begin();
    // Both programs are declared after the root, so they are killed and reaped before the
    // directory holding their executables is deleted.
    Program watched(install.root / c.folder, c.seconds);
    Program other(install.root / new_folder, "30");
    if (c.confirmer != Confirmer::none) {
      confirm_as(install.root, c.confirmer == Confirmer::watched ? watched.pid() : other.pid());
    }
    // The confirmation is already on disk when the watch begins. A matching process id is not
    // enough: in the second case it matches, yet the program runs from the old folder and the
    // watch still times out.
    EXPECT_EQ(watch_desktop_start(install.root, watched.fd(), watched.pid(), c.timeout), c.expected);
  }
}

}  // namespace
}  // namespace tavren
