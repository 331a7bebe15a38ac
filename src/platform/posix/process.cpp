#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/posix/unique_fd.h"
#include "platform/private_page.h"

namespace tavren::platform {
namespace {

using posix::UniqueFd;

constexpr const char* null_device = "/dev/null";
// The exit code reported for a child ended by a signal is this plus the signal number.
constexpr int signal_exit_base = 128;

std::error_code last_error() { return {errno, std::system_category()}; }

timespec to_timespec(std::chrono::nanoseconds wait) {
  if (wait < std::chrono::nanoseconds::zero()) wait = std::chrono::nanoseconds::zero();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((wait - seconds).count())};
}

// Moves a descriptor above the three standard ones, so that placing the child's standard streams
// never collides with it (this process may have been started with a standard stream closed).
std::error_code move_above_standard_streams(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return last_error();
  fd.reset(moved);
  return {};
}

struct PipeEnds {
  UniqueFd read_end;
  UniqueFd write_end;
};

std::expected<PipeEnds, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  PipeEnds ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (auto error = move_above_standard_streams(ends.read_end)) return std::unexpected(error);
  if (auto error = move_above_standard_streams(ends.write_end)) return std::unexpected(error);
  // This side only ever reads what is there.
  if (::fcntl(ends.read_end.get(), F_SETFL, ::fcntl(ends.read_end.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return std::unexpected(last_error());
  }
  return ends;
}

class FileActions {
 public:
  FileActions() {
    error_ = posix_spawn_file_actions_init(&actions_);
    init_failed_ = error_ != 0;
  }
  ~FileActions() {
    if (!init_failed_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  void open(int fd, const char* path, int flags) {
    if (error_ == 0) error_ = posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0);
  }
  void dup2(int from, int to) {
    if (error_ == 0) error_ = posix_spawn_file_actions_adddup2(&actions_, from, to);
  }
  void close_from(int lowest) {
    if (error_ == 0) error_ = posix_spawn_file_actions_addclosefrom_np(&actions_, lowest);
  }
  int error() const { return error_; }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int error_ = 0;
  bool init_failed_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    error_ = posix_spawnattr_init(&attributes_);
    init_failed_ = error_ != 0;
  }
  ~SpawnAttributes() {
    if (!init_failed_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // A process group of its own, an empty signal mask and every signal at its default action (an
  // ignored SIGPIPE of this process must not reach the child).
  void isolate() {
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    if (error_ == 0) error_ = posix_spawnattr_setpgroup(&attributes_, 0);
    if (error_ == 0) error_ = posix_spawnattr_setsigmask(&attributes_, &empty);
    if (error_ == 0) error_ = posix_spawnattr_setsigdefault(&attributes_, &all);
    if (error_ == 0) {
      error_ = posix_spawnattr_setflags(&attributes_,
                                        POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
  }
  int error() const { return error_; }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  int error_ = 0;
  bool init_failed_ = false;
};

void close_handle(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::unexpected<SpawnError> spawn_failure(SpawnStage stage, std::error_code error) {
  return std::unexpected(SpawnError{stage, error});
}

std::unexpected<SpawnError> spawn_failure(SpawnStage stage, int error_number) {
  return spawn_failure(stage, std::error_code(error_number, std::system_category()));
}

// --- the child groups ended with this process ------------------------------------------------
//
// A signal handler reads this list, so it is a fixed array of lock-free atomics. A slot holds 0
// (free), the group id of a running child (its process id: it leads its group), or that id negated
// while a handler ends the group. A child's owner frees its slot before it reaps the child, so the
// group id stays reserved (the child, ended or not, is not reaped yet) for as long as a handler can
// still see it.

constexpr std::size_t ended_group_capacity = 64;
constinit std::array<std::atomic<pid_t>, ended_group_capacity> ended_groups{};
// Set once the groups are being ended; no listed child starts after that.
constinit std::atomic<bool> ending_child_groups{false};
// Spawns of listed children between their start and their listing.
constinit std::atomic<int> listed_spawns_in_progress{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

constexpr std::array<int, 3> termination_signals = {SIGINT, SIGTERM, SIGHUP};

int list_child_group(pid_t group) {
  for (std::size_t slot = 0; slot < ended_groups.size(); ++slot) {
    pid_t expected = 0;
    if (ended_groups[slot].compare_exchange_strong(expected, group)) return static_cast<int>(slot);
  }
  return -1;  // full: this child runs unlisted
}

void unlist_child_group(int slot, pid_t group) {
  if (slot < 0) return;
  auto& entry = ended_groups[static_cast<std::size_t>(slot)];
  for (pid_t expected = group; !entry.compare_exchange_weak(expected, 0); expected = group) {
    // A handler on another thread is ending this group right now; it gives the slot back at once.
    std::this_thread::yield();
  }
}

void sleep_briefly() {
  timespec pause{0, 1'000'000};
  ::nanosleep(&pause, nullptr);
}

// While it lives, this thread cannot run the termination handlers, and a listed child that it
// starts counts as in progress until it is listed, so that a handler on another thread waits for
// the listing instead of missing the child.
class ListedSpawnSection {
 public:
  ListedSpawnSection() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal_number : termination_signals) sigaddset(&blocked, signal_number);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask_);
    listed_spawns_in_progress.fetch_add(1);
  }
  ~ListedSpawnSection() {
    listed_spawns_in_progress.fetch_sub(1);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  }
  ListedSpawnSection(const ListedSpawnSection&) = delete;
  ListedSpawnSection& operator=(const ListedSpawnSection&) = delete;

 private:
  sigset_t previous_mask_{};
};

// What each termination signal did before its handler was installed.
constinit std::array<struct sigaction, termination_signals.size()> previous_actions{};
std::once_flag termination_handlers_installed;

void end_child_groups_then_pass_on(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  end_child_groups_of_this_process();
  remove_private_pages_now();
  for (std::size_t index = 0; index < termination_signals.size(); ++index) {
    if (termination_signals[index] != signal_number) continue;
    const struct sigaction& previous = previous_actions[index];
    // SIG_DFL and SIG_IGN are what they are whatever the flags (an ignored signal got no handler).
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
      if ((previous.sa_flags & SA_SIGINFO) != 0) {
        previous.sa_sigaction(signal_number, info, context);
      } else {
        previous.sa_handler(signal_number);
      }
    } else {
      // The default action, as if no handler had been here: the signal is blocked while this runs
      // and ends the process as soon as the handler returns.
      struct sigaction default_action {};
      default_action.sa_handler = SIG_DFL;
      sigemptyset(&default_action.sa_mask);
      ::sigaction(signal_number, &default_action, nullptr);
      ::raise(signal_number);
    }
  }
  errno = saved_errno;
}

}  // namespace

void end_child_groups_of_this_process() {
  ending_child_groups.store(true);
  // A spawn on another thread lists its child within moments (it cannot run this handler itself).
  while (listed_spawns_in_progress.load() > 0) sleep_briefly();
  for (auto& entry : ended_groups) {
    pid_t group = entry.load();
    if (group <= 0 || !entry.compare_exchange_strong(group, -group)) continue;
    ::kill(-group, SIGKILL);
    ::kill(group, SIGKILL);  // the child itself, in case it left its group
    entry.store(group);      // its owner frees the slot before it reaps the child
  }
}

std::error_code close_descriptors_on_exec() {
#if defined(SYS_close_range)
  // Linux 5.11 and later mark the whole range in one call (CLOSE_RANGE_CLOEXEC).
  constexpr unsigned close_range_cloexec = 1u << 2;
  if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0u, close_range_cloexec) == 0) return {};
#endif
  // Else each open descriptor, as the system lists them.
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return {errno, std::generic_category()};
  std::error_code failure;
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0 || ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) < 0) {
      if (errno != EBADF) failure = {errno, std::generic_category()};
    }
  }
  ::closedir(listing);
  return failure;
}

std::error_code end_child_groups_on_termination_signals() {
  std::error_code result;
  std::call_once(termination_handlers_installed, [&result] {
    for (std::size_t index = 0; index < termination_signals.size(); ++index) {
      struct sigaction current {};
      if (::sigaction(termination_signals[index], nullptr, &current) != 0) {
        result = last_error();
        continue;
      }
      // An ignored signal (a program started under nohup, say) stays ignored.
      if (current.sa_handler == SIG_IGN) continue;
      previous_actions[index] = current;
      struct sigaction handler {};
      handler.sa_sigaction = end_child_groups_then_pass_on;
      handler.sa_flags = SA_SIGINFO | SA_RESTART;
      sigemptyset(&handler.sa_mask);
      for (int signal_number : termination_signals) sigaddset(&handler.sa_mask, signal_number);
      if (::sigaction(termination_signals[index], &handler, nullptr) != 0) result = last_error();
    }
  });
  return result;
}

ChildProcess::ChildProcess(int id, NativeHandle exit_handle, NativeHandle output, NativeHandle error)
    : id_(id), exit_handle_(exit_handle), output_(output), error_(error) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : id_(std::exchange(other.id_, -1)),
      exit_handle_(std::exchange(other.exit_handle_, -1)),
      output_(std::exchange(other.output_, -1)),
      error_(std::exchange(other.error_, -1)),
      exit_code_(other.exit_code_),
      reaped_(std::exchange(other.reaped_, true)),
      ended_group_slot_(std::exchange(other.ended_group_slot_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess previous(std::move(*this));  // ends and reaps the child held so far
    id_ = std::exchange(other.id_, -1);
    exit_handle_ = std::exchange(other.exit_handle_, -1);
    output_ = std::exchange(other.output_, -1);
    error_ = std::exchange(other.error_, -1);
    exit_code_ = other.exit_code_;
    reaped_ = std::exchange(other.reaped_, true);
    ended_group_slot_ = std::exchange(other.ended_group_slot_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (id_ > 0 && !reaped_) {
    auto exited = poll_exit();
    if (exited && *exited) {
      reap();
    } else {
      terminate_group();
    }
  }
  close_handle(output_);
  close_handle(error_);
  close_handle(exit_handle_);
}

std::expected<std::optional<int>, std::error_code> ChildProcess::poll_exit() {
  if (exit_code_) return exit_code_;
  if (reaped_ || id_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  siginfo_t info{};
  int result;
  do {
    // WNOWAIT leaves the ended child unreaped, so its process id (and group id) stays reserved.
    result = ::waitid(P_PID, static_cast<id_t>(id_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return std::unexpected(last_error());
  if (info.si_pid == 0) return std::optional<int>();
  exit_code_ = info.si_code == CLD_EXITED ? info.si_status : signal_exit_base + info.si_status;
  return exit_code_;
}

std::expected<std::optional<int>, std::error_code> ChildProcess::wait_for_exit(std::chrono::nanoseconds wait) {
  auto exited = poll_exit();
  if (!exited || *exited || wait <= std::chrono::nanoseconds::zero()) return exited;
  if (exit_handle_ >= 0) {
    pollfd entry{exit_handle_, POLLIN, 0};
    timespec timeout = to_timespec(wait);
    if (::ppoll(&entry, 1, &timeout, nullptr) < 0 && errno != EINTR) return std::unexpected(last_error());
  } else {
    std::this_thread::sleep_for(wait);
  }
  return poll_exit();
}

std::expected<ChildOutputState, std::error_code> ChildProcess::read_output(std::span<char> buffer,
                                                                           const OutputSink& sink,
                                                                           std::chrono::nanoseconds wait) {
  // The streams still open, then the child's end until it has been seen.
  pollfd entries[3];
  ChildStream streams[2];
  nfds_t count = 0;
  if (output_ >= 0) {
    streams[count] = ChildStream::output;
    entries[count++] = {output_, POLLIN, 0};
  }
  if (error_ >= 0) {
    streams[count] = ChildStream::error;
    entries[count++] = {error_, POLLIN, 0};
  }
  const nfds_t stream_count = count;
  const bool watch_exit = exit_handle_ >= 0 && !exit_code_ && !reaped_;
  if (watch_exit) entries[count++] = {exit_handle_, POLLIN, 0};

  if (count == 0) {
    // Nothing to poll (no stream left, no pollable end of the child): waiting is sleeping.
    if (wait > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(wait);
  } else {
    timespec timeout = to_timespec(wait);
    if (::ppoll(entries, count, &timeout, nullptr) < 0 && errno != EINTR) return std::unexpected(last_error());
  }

  for (nfds_t i = 0; i < stream_count; ++i) {
    if (entries[i].revents == 0) continue;
    int& handle = streams[i] == ChildStream::output ? output_ : error_;
    if (entries[i].revents & POLLNVAL) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    ssize_t read_bytes = ::read(handle, buffer.data(), buffer.size());
    if (read_bytes > 0) {
      sink(streams[i], buffer.first(static_cast<std::size_t>(read_bytes)));
    } else if (read_bytes == 0) {
      close_handle(handle);
    } else if (errno != EAGAIN && errno != EINTR) {
      return std::unexpected(last_error());
    }
  }
  if (watch_exit && entries[count - 1].revents != 0) {
    if (auto exited = poll_exit(); !exited) return std::unexpected(exited.error());
  }
  return ChildOutputState{output_ >= 0, error_ >= 0};
}

void ChildProcess::terminate_group() {
  if (id_ <= 0 || reaped_) return;
  // The child first, in case it left its group; then everything in the group. Both ids stay
  // reserved until the child is reaped below.
  ::kill(id_, SIGKILL);
  ::kill(-id_, SIGKILL);
  reap();
}

void ChildProcess::reap() {
  if (id_ <= 0 || reaped_) return;
  // Unlisted first: once reaped, its group id may name another process group.
  unlist_child_group(std::exchange(ended_group_slot_, -1), id_);
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(id_, &status, 0);
  } while (result < 0 && errno == EINTR);
  if (result == id_ && !exit_code_) {
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : signal_exit_base + WTERMSIG(status);
  }
  reaped_ = true;
}

std::expected<ChildProcess, SpawnError> spawn_process(const SpawnRequest& request) {
  std::optional<PipeEnds> output, error;
  if (request.capture_output) {
    auto output_pipe = make_pipe();
    if (!output_pipe) return spawn_failure(SpawnStage::output_pipe, output_pipe.error());
    output = std::move(*output_pipe);
    auto error_pipe = make_pipe();
    if (!error_pipe) return spawn_failure(SpawnStage::error_pipe, error_pipe.error());
    error = std::move(*error_pipe);
  }

  FileActions actions;
  actions.open(STDIN_FILENO, null_device, O_RDONLY);
  if (request.capture_output) {
    actions.dup2(output->write_end.get(), STDOUT_FILENO);
    actions.dup2(error->write_end.get(), STDERR_FILENO);
  } else {
    actions.open(STDOUT_FILENO, null_device, O_WRONLY);
    actions.open(STDERR_FILENO, null_device, O_WRONLY);
  }
  // Nothing of this process but the three standard streams reaches the child, whatever another
  // thread opened without O_CLOEXEC.
  actions.close_from(STDERR_FILENO + 1);
  if (actions.error() != 0) return spawn_failure(SpawnStage::start, actions.error());

  SpawnAttributes attributes;
  attributes.isolate();
  if (attributes.error() != 0) return spawn_failure(SpawnStage::start, attributes.error());

  const std::string program = request.program.string();
  std::vector<char*> argv;
  argv.reserve(request.arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(request.environment.size() + 1);
  for (const auto& entry : request.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t id = 0;
  int ended_group_slot = -1;
  {
    std::optional<ListedSpawnSection> listed;
    if (request.end_with_this_process) {
      listed.emplace();
      if (ending_child_groups.load()) return spawn_failure(SpawnStage::start, ECANCELED);
    }
    if (int result = ::posix_spawn(&id, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
        result != 0) {
      return spawn_failure(SpawnStage::start, result);
    }
    if (listed) ended_group_slot = list_child_group(id);
  }
  // A pollable handle of the child's end (close-on-exec by nature); without one (old kernels)
  // waiting falls back to sleeping.
  // (The system call directly: this C library's header lacks C linkage for its wrapper.)
  int exit_handle = static_cast<int>(::syscall(SYS_pidfd_open, id, 0));

  ChildProcess child = request.capture_output
                           ? ChildProcess(id, exit_handle, output->read_end.release(), error->read_end.release())
                           : ChildProcess(id, exit_handle, -1, -1);
  child.ended_group_slot_ = ended_group_slot;
  return child;
}

}  // namespace tavren::platform
