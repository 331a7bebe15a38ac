/*
 * Carries a version switch from its record to confirmation or rollback, with the state in a JSON
 * file of the install root so that separate processes can hand it on. The install writes the
 * record before it moves the link. The running copy then starts a watcher from its own executable,
 * which polls the record and a process descriptor. The copy that comes up settles the record: it
 * confirms, or cleans up after a rollback. The deciding steps read the record afresh and act only
 * on the state and folder they expect.
 */
#include "updates/desktop_update/pending_switch.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <span>
#include <system_error>

#include <nlohmann/json.hpp>

#include "updates/update_files.h"

namespace tavren {

namespace fs = std::filesystem;

namespace strict_json {

template <>
struct RecordTraits<PendingDesktopSwitch> {
  static constexpr std::string_view name = "PendingDesktopSwitch";
  static constexpr bool accepts_array_form = false;
  static std::span<const Field<PendingDesktopSwitch>> fields() {
    // The first five keys must be in the file for the record to read; a record without "reason" or
    // "confirmedBy" still reads, with the member's default.
    static constexpr Field<PendingDesktopSwitch> fields[] = {
        field<&PendingDesktopSwitch::schema>("schema", Absent::required),
        field<&PendingDesktopSwitch::previous>("previous", Absent::required),
        field<&PendingDesktopSwitch::next>("next", Absent::required),
        field<&PendingDesktopSwitch::version>("version", Absent::required),
        field<&PendingDesktopSwitch::state>("state", Absent::required),
        field<&PendingDesktopSwitch::reason>("reason", Absent::defaulted),
        field<&PendingDesktopSwitch::confirmed_by>("confirmedBy", Absent::defaulted),
    };
    return fields;
  }
};

}  // namespace strict_json

namespace {

constexpr std::size_t max_record_bytes = 64 * 1024;
constexpr std::string_view unpack_prefix = ".desktop-unpack-";
constexpr std::string_view download_prefix = ".desktop-update-";
// The leading dot matters: the leftover removal matches by prefix, and "current" itself must not
// match.
constexpr std::string_view link_prefix = ".current-";
// The record's own name, "current.pending.json", starts this way too, so a name counts as a
// leftover only if it also ends in temp_suffix.
constexpr std::string_view record_temp_prefix = "current.pending.";
constexpr std::string_view temp_suffix = ".tmp";
constexpr auto watch_step = std::chrono::milliseconds(100);
constexpr auto end_grace = std::chrono::seconds(5);

fs::path record_path(const fs::path& root) { return root / desktop_pending_switch_file_name; }

std::string system_error_text(int error) { return std::system_category().message(error); }

// A record names folders of the root by their plain names: one path component, never "." or "..".
bool is_plain_folder_name(std::string_view name) {
  // These names are joined to the root and may be removed recursively, so a slash or ".." could
  // reach outside it. A null byte would cut the name short where it is passed to symlink() as a C
  // string.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool names_plain_folders(const PendingDesktopSwitch& record) {
  // Equal names are refused because undoing a switch removes the next folder, which would then be
  // the one just switched back to.
  return is_plain_folder_name(record.previous) && is_plain_folder_name(record.next) && record.previous != record.next;
}

std::optional<std::string> current_target(const fs::path& root) {
  std::error_code error;
  // This is the link's own text, unresolved. switch_desktop_current() stores a bare folder name
  // there, so the result can be compared directly with the names in a record.
  const auto target = fs::read_symlink(root / desktop_install_current_link_name, error);
  if (error) return std::nullopt;
  return target.string();
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  // remove_all() deletes a symlink itself and does not follow it, so clearing a leftover link
  // spares the version folder it names.
  fs::remove_all(path, ignored);
}

// The folder the kernel reports the process's executable in, or none once it has ended.
std::optional<fs::path> executable_folder_of(std::uint64_t process_id) {
  std::error_code error;
  // If the executable file has been unlinked, the kernel adds " (deleted)" to this text; it lands
  // in the file name, which parent_path() drops.
  const auto executable = fs::read_symlink(fs::path("/proc") / std::to_string(process_id) / "exe", error);
  if (error) return std::nullopt;
  return executable.parent_path();
}

int send_signal_to(int process_fd, int signal) {
  // The signal goes to the process behind the descriptor, so a process that later gets the same
  // number cannot be hit.
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, process_fd, signal, nullptr, 0));
}

bool has_ended(int process_fd, std::chrono::milliseconds wait) {
  pollfd entry{process_fd, POLLIN, 0};
  // A pidfd becomes readable when its process ends. A timeout gives 0 and an interrupted poll
  // gives -1; both count as not ended.
  const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
  return ready > 0;
}

bool confirmed_by_watched_copy(const fs::path& root, std::uint64_t process_id) {
  const auto record = read_pending_desktop_switch(root);
  if (!record || record->state != desktop_switch_confirmed || record->confirmed_by != process_id) return false;
  if (!names_plain_folders(*record)) return false;
  const auto folder = executable_folder_of(process_id);
  std::error_code error;
  // equivalent() compares the directories themselves and not their spelling, so a root reached
  // through another path still matches. If a folder is missing the answer is false.
  return folder && fs::equivalent(*folder, root / record->next, error);
}

// Ends the watched process: asked first, then made to.
void end_process_behind(int process_fd) {
  send_signal_to(process_fd, SIGTERM);
  if (has_ended(process_fd, std::chrono::duration_cast<std::chrono::milliseconds>(end_grace))) return;
  // Reached after five seconds without an end. The second wait lets the kill take effect before
  // the caller moves the link and starts the previous copy.
  send_signal_to(process_fd, SIGKILL);
  has_ended(process_fd, std::chrono::duration_cast<std::chrono::milliseconds>(end_grace));
}

// The pointers lead into the given strings, so that vector must stay alive and unchanged while
// they are used. The closing null is the end mark that execv() and posix_spawn() need.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

int open_process_fd(std::uint64_t process_id) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(process_id), 0));
}

std::optional<PendingDesktopSwitch> read_pending_desktop_switch(const fs::path& root) {
  return read_update_record<PendingDesktopSwitch>(record_path(root), max_record_bytes);
}

std::expected<void, std::string> write_pending_desktop_switch(const fs::path& root, const PendingDesktopSwitch& record) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  // The schema is taken from the constant, so whatever record.schema holds is not written.
  document["schema"] = desktop_pending_switch_schema;
  document["previous"] = record.previous;
  document["next"] = record.next;
  document["version"] = record.version;
  document["state"] = record.state;
  document["reason"] = text_or_null(record.reason);
  document["confirmedBy"] = record.confirmed_by;
  // With the replace handler, bytes that are not valid UTF-8, for example in a reason, become
  // U+FFFD instead of making dump() throw.
  return write_state_file(record_path(root),
                          document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void remove_pending_desktop_switch(const fs::path& root) {
  std::error_code ignored;
  fs::remove(record_path(root), ignored);
}

std::expected<void, std::string> switch_desktop_current(const fs::path& root, std::string_view folder_name) {
  // A new link beside the stable one (symlink() refuses a name that is taken), renamed over it.
  std::random_device random;
  std::string link_name;
  for (int attempt = 0;; ++attempt) {
    link_name = (root / (std::string(link_prefix) + std::to_string(random()) + "-" + std::to_string(attempt))).string();
    // The link text is the bare folder name, which resolves relative to the root, so the link
    // holds even if the root is moved.
    if (::symlink(std::string(folder_name).c_str(), link_name.c_str()) == 0) break;
    // Only a taken name is tried again. Attempts count from 0, so the 102nd collision in a row
    // gives up.
    if (errno != EEXIST || attempt > 100) return std::unexpected(system_error_text(errno));
  }
  // rename() replaces the old link atomically: whoever opens the stable path meets the old folder
  // or the new one, never a missing link.
  if (::rename(link_name.c_str(), (root / desktop_install_current_link_name).c_str()) != 0) {
    // Saved first, because unlink() may overwrite errno.
    const int failure = errno;
    ::unlink(link_name.c_str());
    return std::unexpected(system_error_text(failure));
  }
  return {};
}

std::expected<void, std::string> begin_pending_desktop_switch(const fs::path& root, std::string_view previous,
                                                              std::string_view next, std::string_view version) {
  PendingDesktopSwitch record{std::string(desktop_pending_switch_schema), std::string(previous), std::string(next),
                              std::string(version), std::string(desktop_switch_pending), std::nullopt, 0};
  if (!names_plain_folders(record)) return std::unexpected(std::string("The version folders do not have plain names."));
  // The record goes first: if the process dies between the two steps, `current` still leads to the
  // previous folder. The other order could leave a new version running with no record to confirm
  // or roll back.
  if (auto written = write_pending_desktop_switch(root, record); !written) return written;
  if (auto switched = switch_desktop_current(root, next); !switched) {
    remove_pending_desktop_switch(root);
    return switched;
  }
  return {};
}

void abandon_pending_desktop_switch(const fs::path& root, std::string_view running_folder) {
  const auto record = read_pending_desktop_switch(root);
  // A switch that is already confirmed or rolled back, or that started from another folder, is
  // left alone.
  if (!record || record->state != desktop_switch_pending || record->previous != running_folder) return;
  if (!names_plain_folders(*record)) return;
  // While the link cannot be moved back it may still lead to the next folder, so that folder and
  // the record both stay.
  if (!switch_desktop_current(root, record->previous)) return;
  remove_quietly(root / record->next);
  remove_pending_desktop_switch(root);
}

std::expected<void, std::string> roll_back_desktop_switch(const fs::path& root, std::string_view reason) {
  auto record = read_pending_desktop_switch(root);
  if (!record) return std::unexpected(std::string("There is no pending switch to roll back."));
  // A confirmation that came after the watch gave up does not keep a copy that was ended.
  if (record->state != desktop_switch_pending && record->state != desktop_switch_confirmed) {
    return std::unexpected(std::string("The switch is not pending."));
  }
  if (!names_plain_folders(*record)) return std::unexpected(std::string("The version folders do not have plain names."));
  // The link moves before the record changes, so "rolled-back" is written only once `current`
  // leads to the previous folder again. If the write then fails, the error is returned but the
  // link stays switched back.
  if (auto switched = switch_desktop_current(root, record->previous); !switched) return switched;
  record->state = std::string(desktop_switch_rolled_back);
  record->reason = std::string(reason);
  return write_pending_desktop_switch(root, *record);
}

void remove_desktop_install_leftovers(const fs::path& root, const std::set<std::string>& keep) {
  std::error_code error;
  // Paths are collected first and removed afterwards, so that the directory does not change while
  // it is being iterated.
  std::vector<fs::path> doomed;
  for (const auto& entry : fs::directory_iterator(root, error)) {
    const std::string name = entry.path().filename().string();
    // symlink_status() does not follow links, so a symlink that carries a version folder's name is
    // not taken for one.
    const auto type = fs::symlink_status(entry.path(), error).type();
    const bool version_folder = name.starts_with(desktop_version_folder_prefix) && type == fs::file_type::directory;
    const bool leftover = name.starts_with(unpack_prefix) || name.starts_with(download_prefix) ||
                          name.starts_with(link_prefix) ||
                          (name.starts_with(record_temp_prefix) && name.ends_with(temp_suffix));
    // With folders ending in 1, 2 and 3 and a keep set of 2 and 3, only 1 goes. Leftovers go
    // whatever the keep set says.
    if ((version_folder && !keep.contains(name)) || leftover) doomed.push_back(entry.path());
  }
  for (const auto& path : doomed) remove_quietly(path);
}

DesktopSwitchOutcome settle_desktop_switch(const fs::path& root, std::string_view running_folder,
                                           std::uint64_t process_id) {
  auto record = read_pending_desktop_switch(root);
  if (!record || !names_plain_folders(*record)) return {};
  if (record->next == running_folder && record->state == desktop_switch_pending) {
    record->state = std::string(desktop_switch_confirmed);
    record->confirmed_by = process_id;
    // Without a written confirmation the watcher will still roll back, so nothing is removed and
    // no success is reported.
    if (!write_pending_desktop_switch(root, *record)) return {};
    // The previous folder stays for now: the watcher runs from it, and a rollback would need it.
    remove_desktop_install_leftovers(root, {record->next, record->previous});
    return {DesktopSwitchOutcome::Kind::confirmed, record->version, ""};
  }
  if (record->next == running_folder && record->state == desktop_switch_confirmed) {
    // Confirmed before, and the watcher is gone: nothing is left to decide.
    remove_pending_desktop_switch(root);
    return {};
  }
  // The link is checked as well as the state, since the next folder is about to be deleted and
  // `current` must not still lead there.
  if (record->previous == running_folder && record->state == desktop_switch_rolled_back &&
      current_target(root) == record->previous) {
    remove_desktop_install_leftovers(root, {record->previous});
    remove_pending_desktop_switch(root);
    return {DesktopSwitchOutcome::Kind::rolled_back, record->version, record->reason.value_or("")};
  }
  return {};
}

DesktopStartWatch watch_desktop_start(const fs::path& root, int process_fd, std::uint64_t process_id,
                                      std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (confirmed_by_watched_copy(root, process_id)) return DesktopStartWatch::confirmed;
    if (has_ended(process_fd, watch_step)) {
      // A confirmation written just before the end still counts.
      return confirmed_by_watched_copy(root, process_id) ? DesktopStartWatch::confirmed : DesktopStartWatch::ended;
    }
    // Tested after the record check and the wait, so even a zero timeout looks at the record once.
    // The wait sets the pace, about ten rounds a second.
    if (std::chrono::steady_clock::now() >= deadline) return DesktopStartWatch::timed_out;
  }
}

int run_desktop_restart_watch(int argc, char** argv) {
  // Each refusal before the fork has a nonzero exit code, which start_desktop_restart_watch()
  // turns into an error for the copy that wants to restart.
  if (argc != 3) return 2;
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(argv[2], &end, 10);
  // "12x" fails because parsing stops at the x, and an empty text because it never advances.
  // Overflow shows only in errno, which is why that is cleared beforehand.
  if (errno != 0 || end == argv[2] || *end != '\0' || parsed == 0) return 2;
  const auto process_id = static_cast<pid_t>(parsed);

  std::error_code error;
  const auto executable = fs::canonical("/proc/self/exe", error);
  if (error) return 1;
  // The executable lies at root/version folder/file, so two steps up give the root:
  // /opt/app/orvel-tavren-desktop-1/bin gives /opt/app.
  const fs::path root = executable.parent_path().parent_path();
  const std::string own_folder = executable.parent_path().filename().string();
  const auto record = read_pending_desktop_switch(root);
  if (!record || record->previous != own_folder || record->state != desktop_switch_pending) return 3;

  // The process that starts the new copy is this watcher's parent, and waits for it to hold the
  // process's descriptor before it starts the new copy. The watch itself goes on in a child, so
  // that the new copy never has a finished watcher of its own to collect.
  const int process_fd = open_process_fd(static_cast<std::uint64_t>(process_id));
  // The parent is checked after the descriptor is open. If it is still the parent now, it was
  // alive when the descriptor was taken, so the descriptor cannot belong to a later process with
  // the same number.
  if (process_fd < 0 || ::getppid() != process_id) return 4;
  const pid_t watch = ::fork();
  if (watch < 0) return 5;
  // This exit releases the starter from its waitpid(). _exit() skips exit handlers and stream
  // flushing, which would otherwise run in both halves of the fork.
  if (watch > 0) ::_exit(0);

  // The new copy takes the starter's place in the same process, so the process id and descriptor
  // taken before the change stay right for it.
  auto outcome = watch_desktop_start(root, process_fd, static_cast<std::uint64_t>(process_id), desktop_start_confirm_time);
  if (outcome == DesktopStartWatch::confirmed) {
    // With the confirmation accepted, no later rollback is possible, so the record has done its
    // work.
    remove_pending_desktop_switch(root);
    return 0;
  }
  std::string reason = "The new version ended before it confirmed its start.";
  // A process that ended by itself needs no signal; one that is merely late must be gone before
  // the previous copy starts.
  if (outcome == DesktopStartWatch::timed_out) {
    end_process_behind(process_fd);
    reason = "The new version did not confirm its start in time.";
  }
  // The start below goes through `current`, so it may happen only once the link is back on the
  // previous folder.
  if (!roll_back_desktop_switch(root, reason)) return 1;

  // The previous copy, through the stable path, in this process's place.
  std::vector<std::string> arguments{(root / desktop_install_current_link_name / executable.filename()).string()};
  auto argument_pointers = c_strings(arguments);
  ::execv(argument_pointers.front(), argument_pointers.data());
  // execv() returns only on failure.
  return 1;
}

std::expected<bool, std::string> start_desktop_restart_watch(const fs::path& executable,
                                                             const std::vector<std::string>& environment) {
  std::error_code error;
  const auto resolved = fs::canonical(executable, error);
  // An executable that cannot be resolved counts as having no switch to watch, not as an error.
  if (error) return false;
  const fs::path root = resolved.parent_path().parent_path();
  const auto record = read_pending_desktop_switch(root);
  if (!record || record->state != desktop_switch_pending || record->previous != resolved.parent_path().filename().string()) {
    return false;
  }
  std::vector<std::string> arguments{resolved.string(), std::string(desktop_restart_watch_argument),
                                     std::to_string(::getpid())};
  // A private copy, because posix_spawn() takes pointers to mutable text and the caller's
  // environment is const.
  std::vector<std::string> variables = environment;
  auto argument_pointers = c_strings(arguments);
  auto variable_pointers = c_strings(variables);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  // In a session of its own, so that what ends the Desktop's terminal or group does not end it.
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t watcher = 0;
  // posix_spawn() returns the error number itself and does not report through errno.
  const int failure = ::posix_spawn(&watcher, argument_pointers.front(), nullptr, &attributes, argument_pointers.data(),
                                    variable_pointers.data());
  ::posix_spawnattr_destroy(&attributes);
  if (failure != 0) return std::unexpected(system_error_text(failure));
  // It ends at once, once its watch holds this process.
  int status = 0;
  // A wait interrupted by a signal is resumed. Collecting the watcher here also leaves no finished
  // child for the new copy, which inherits this process's children.
  while (::waitpid(watcher, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(system_error_text(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The number is the raw wait status, not the exit code: on Linux an exit with 3 shows as 768,
    // which is 3 times 256.
    return std::unexpected("The watch of the new version's start did not begin (" + std::to_string(status) + ").");
  }
  return true;
}

}  // namespace tavren
