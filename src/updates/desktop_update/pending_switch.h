#pragma once

// The switch of an install root's `current` link to a new version folder, kept pending until the
// new copy has started and confirmed itself (Linux form; docs/desktop-updater.md, "Switch,
// confirmation and rollback").
//
//   <root>/current               symlink to the version folder the stable path starts
//   <root>/current.pending.json  the pending switch: the previous and the next folder, and where
//                                the switch stands ("pending", "confirmed", "rolled-back")
//
// The install writes the record and then switches `current` to the next folder. At the restart
// the old copy leaves a watcher behind (its own executable, from the previous folder, in watch
// mode) and starts the stable path in its own place. The new copy confirms once it is running; the
// watcher accepts that only from the process it watches, and only while the kernel reports that
// process's executable in the next folder. When the new copy cannot be executed, ends before it
// confirms, or does not confirm in time, the watcher switches `current` back, marks the record
// rolled back with the reason, and starts the previous copy, which records the failure and
// removes the next folder.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavren {

inline constexpr std::string_view desktop_install_current_link_name = "current";
inline constexpr std::string_view desktop_version_folder_prefix = "orvel-tavren-desktop-";
inline constexpr std::string_view desktop_pending_switch_file_name = "current.pending.json";
inline constexpr std::string_view desktop_pending_switch_schema = "orvel-tavren-desktop-pending-switch.v1";
inline constexpr std::string_view desktop_switch_pending = "pending";
inline constexpr std::string_view desktop_switch_confirmed = "confirmed";
inline constexpr std::string_view desktop_switch_rolled_back = "rolled-back";
// The first argument of the watch mode of the executable.
inline constexpr std::string_view desktop_restart_watch_argument = "__tavren-update-watch";
// How long a new copy has to confirm its start.
inline constexpr std::chrono::seconds desktop_start_confirm_time{120};

struct PendingDesktopSwitch {
  std::string schema;
  std::string previous;  // the folder name `current` pointed at before the switch
  std::string next;      // the folder name of the new version
  std::string version;   // the new version, as the install named it
  std::string state;     // desktop_switch_pending, _confirmed or _rolled_back
  std::optional<std::string> reason;  // why it was rolled back
  std::uint64_t confirmed_by = 0;     // the process id that confirmed the start

  bool operator==(const PendingDesktopSwitch&) const = default;
};

// The record of the root, or none when there is none or it does not read.
std::optional<PendingDesktopSwitch> read_pending_desktop_switch(const std::filesystem::path& root);
// Writes the record through a flushed temporary file and a rename.
std::expected<void, std::string> write_pending_desktop_switch(const std::filesystem::path& root,
                                                              const PendingDesktopSwitch& record);
void remove_pending_desktop_switch(const std::filesystem::path& root);

// Points <root>/current at `folder_name` in one rename of a new link over it.
std::expected<void, std::string> switch_desktop_current(const std::filesystem::path& root, std::string_view folder_name);

// Writes the pending record (previous → next), then switches `current` to `next`. On a failure
// nothing is left: no record, `current` as it was.
std::expected<void, std::string> begin_pending_desktop_switch(const std::filesystem::path& root, std::string_view previous,
                                                              std::string_view next, std::string_view version);

// Undoes a pending switch of the root whose previous folder is `running_folder`: `current` back
// to it, the next folder and the record removed. Used when the restart cannot be asked for.
void abandon_pending_desktop_switch(const std::filesystem::path& root, std::string_view running_folder);

// Switches `current` back to the record's previous folder and marks the record rolled back with
// the reason. Only a pending record is rolled back.
std::expected<void, std::string> roll_back_desktop_switch(const std::filesystem::path& root, std::string_view reason);

// Removes what the install root holds beyond the folders to keep: other version folders
// ("orvel-tavren-desktop-*"), and leftovers of unpacking, downloads and link switches.
void remove_desktop_install_leftovers(const std::filesystem::path& root, const std::set<std::string>& keep);

// What a copy that starts finds of a switch and does with it (see settle_desktop_switch).
struct DesktopSwitchOutcome {
  enum class Kind : std::uint8_t { none, confirmed, rolled_back } kind = Kind::none;
  std::string version;  // the version the switch was to
  std::string reason;   // why it was rolled back
};

// Run by every copy once it has started: the new copy of a pending switch (its folder is the
// record's next) confirms with its process id and removes the folders beyond the previous one;
// the previous copy after a rollback removes the next folder and the record and gives the reason.
// Anything else is left to the watcher.
DesktopSwitchOutcome settle_desktop_switch(const std::filesystem::path& root, std::string_view running_folder,
                                           std::uint64_t process_id);

// A process descriptor (pidfd) of the process, closed on exec; -1 when there is no such process.
int open_process_fd(std::uint64_t process_id);

// How the watch of a new copy's start ended.
enum class DesktopStartWatch : std::uint8_t { confirmed, ended, timed_out };

// Watches the process behind `process_fd` (a pidfd of `process_id`) until the root's record is
// confirmed by it while its executable (as the kernel reports it) is in the record's next folder,
// until it ends, or until the deadline.
DesktopStartWatch watch_desktop_start(const std::filesystem::path& root, int process_fd, std::uint64_t process_id,
                                      std::chrono::steady_clock::duration timeout);

// The watch mode: `argv` is the executable, desktop_restart_watch_argument and the process id of
// the copy being started. Watches it; on a failure rolls the switch back and replaces this
// process by the previous copy (the program alone, this process's environment). Returns the
// process's exit code.
int run_desktop_restart_watch(int argc, char** argv);

// Starts the watcher for a restart of the copy in `running_folder` of `root` into the pending
// switch: `executable` (the running copy's own file) in watch mode, in its own session, with the
// environment given. False when there is no pending switch from this folder to watch; an error
// when the watcher could not be started.
std::expected<bool, std::string> start_desktop_restart_watch(const std::filesystem::path& executable,
                                                             const std::vector<std::string>& environment);

}  // namespace tavren
