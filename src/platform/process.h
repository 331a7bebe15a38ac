#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tavren::platform {

#if defined(_WIN32)
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

// The two output streams of a child.
enum class ChildStream { output, error };

// Which output streams of a child this process still reads (a stream closes when every writer of
// it has let go and everything in it was read).
struct ChildOutputState {
  bool output_open = false;
  bool error_open = false;
  bool any_open() const { return output_open || error_open; }
};

struct SpawnRequest {
  // Started as it is: never searched for on a path list and never handed to a shell.
  std::filesystem::path program;
  // The arguments after the program, each passed to the child as one argument.
  std::vector<std::string> arguments;
  // The child's whole environment as "NAME=value" entries (see child_environment).
  std::vector<std::string> environment;
  // True: standard output and standard error are pipes to this process; false: the null device.
  bool capture_output = true;
  // True: while the child runs, its process group is ended when this process ends its children
  // (end_child_groups_of_this_process, also on a termination signal once
  // end_child_groups_on_termination_signals was called). Once that has begun, such a child is not
  // started any more (SpawnStage::start, ECANCELED).
  bool end_with_this_process = false;
};

enum class SpawnStage { output_pipe, error_pipe, start };
struct SpawnError {
  SpawnStage stage;
  std::error_code error;
};

// A child process started by spawn_process. The child reads its standard input from the null
// device, inherits no descriptor of this process but its three standard streams, starts with
// default signal handling, and leads a process group of its own, so that it can be ended together
// with everything it started. The working directory is this process's.
//
// Dropping a ChildProcess whose child still runs ends the child's process group and waits for the
// child; a child that has ended is reaped. The child's process id stays reserved until then, so
// ending the group never reaches an unrelated process.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int id() const { return id_; }

  // Receives bytes of one output stream as they arrive.
  using OutputSink = std::function<void(ChildStream, std::span<const char>)>;

  // Waits at most `wait` until something happens to the child: bytes or the end on one of its
  // output streams, or its own end. Hands what has arrived to `sink` (at most `buffer`'s size per
  // stream and call, read into `buffer` first) without waiting further. Gives the streams still
  // open, or the system's error when a stream cannot be read. Without captured output both streams
  // are closed from the start and only the child's end is waited for.
  std::expected<ChildOutputState, std::error_code> read_output(std::span<char> buffer, const OutputSink& sink,
                                                               std::chrono::nanoseconds wait);

  // Waits at most `wait` for the child to end. Gives its exit code once it has ended (128 plus the
  // signal number when a signal ended it), none while it still runs, or the system's error.
  std::expected<std::optional<int>, std::error_code> wait_for_exit(std::chrono::nanoseconds wait);

  // Ends the child and every process of its group at once (SIGKILL; job object on Windows) and waits
  // until the child has ended. Also right after the child ended by itself: what it left running in
  // its group is ended too.
  void terminate_group();

 private:
  friend std::expected<ChildProcess, SpawnError> spawn_process(const SpawnRequest& request);
  ChildProcess(int id, NativeHandle exit_handle, NativeHandle output, NativeHandle error);
  std::expected<std::optional<int>, std::error_code> poll_exit();
  void reap();

  int id_ = -1;
  NativeHandle exit_handle_;  // a pollable handle that signals the child's end, when the system has one
  NativeHandle output_;       // read ends of the output pipes, closed once their stream ended
  NativeHandle error_;
  std::optional<int> exit_code_;
  bool reaped_ = false;
  int ended_group_slot_ = -1;  // its place among the groups ended with this process, if it has one
#if defined(_WIN32)
  struct WindowsState;  // the job object of the child's group and the overlapped reads of its pipes
  std::unique_ptr<WindowsState> windows_;
#endif
};

// Starts a program with an argument vector and an explicit environment.
std::expected<ChildProcess, SpawnError> spawn_process(const SpawnRequest& request);

// The children started with `end_with_this_process` that still run (up to 64 at once; a child
// beyond that runs unlisted): ends each one's process group at once (SIGKILL) and lets no more of
// them start. For a process that is about to end. Async-signal-safe.
void end_child_groups_of_this_process();

// Marks every descriptor above standard error close-on-exec, for a process about to replace itself
// with another program (a restart into an updated version): the new program inherits none of this
// one's files and sockets, only standard input, output and error. An error code when a descriptor
// could not be marked.
std::error_code close_descriptors_on_exec();

// Makes SIGINT, SIGTERM and SIGHUP end those child groups first: for each of these signals that
// this process does not ignore, a handler ends the groups, then lets the signal take the course it
// would have taken (the handler found before it runs, or the signal ends the process). Once per
// process; later calls change nothing. The system's error when a handler cannot be installed.
std::error_code end_child_groups_on_termination_signals();

}  // namespace tavren::platform
