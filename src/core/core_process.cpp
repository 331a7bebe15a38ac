#include "core/core_process.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "core/core_executable.h"
#include "platform/process.h"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view child_marker_value = "1";
constexpr std::string_view output_stream_unavailable_text = "The local Core output stream is unavailable.";
constexpr std::string_view error_stream_unavailable_text = "The local Core error stream is unavailable.";
constexpr std::string_view output_reader_stopped_text = "The local Core output reader stopped.";

// The longest a reader waits for bytes before it looks at its stop flag again, and the longest the
// runner waits for the child's end before it looks at the overflow flag and the deadline again.
constexpr auto poll_interval = 15ms;
constexpr std::size_t read_chunk_bytes = 16384;
// How long the readers may take to finish after the child was ended.
constexpr auto reader_grace = 1s;

// What the runner and its two readers share. The runner joins both readers before it returns, so
// this outlives them.
class ReaderSharedState {
 public:
  // Counts bytes read from either stream; true when they still fit the budget, else marks the
  // overflow.
  bool admit(std::size_t count) {
    const std::uint64_t before = bytes_read_.fetch_add(count);
    const std::uint64_t after =
        before > std::numeric_limits<std::uint64_t>::max() - count ? std::numeric_limits<std::uint64_t>::max()
                                                                   : before + count;
    if (after <= core_output_budget_bytes) return true;
    overflowed_.store(true);
    return false;
  }
  bool overflowed() const { return overflowed_.load(); }

  // Wakes the runner when a reader has ended.
  void mark_reader_ended(std::atomic<bool>& done) {
    {
      std::scoped_lock lock(mutex_);
      done.store(true);
    }
    reader_ended_.notify_all();
  }
  template <class Predicate>
  bool wait_until(Clock::time_point deadline, Predicate all_ended) {
    std::unique_lock lock(mutex_);
    return reader_ended_.wait_until(lock, deadline, all_ended);
  }

 private:
  std::atomic<std::uint64_t> bytes_read_{0};
  std::atomic<bool> overflowed_{false};
  std::mutex mutex_;
  std::condition_variable reader_ended_;
};

// Reads one output stream on its own thread, only ever what the pipe already holds, until the
// stream ends or it is asked to stop. Owns its pipe and its bytes.
class OutputReader {
 public:
  enum class Outcome { ended, failed, stopped_abnormally };

  // Starts the thread; throws std::system_error when it cannot be started.
  OutputReader(platform::OutputPipe pipe, ReaderSharedState& shared)
      : pipe_(std::move(pipe)), shared_(shared), thread_([this](std::stop_token stop) { run(stop); }) {}

  bool done() const { return done_.load(); }
  void request_stop() { thread_.request_stop(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // After join.
  Outcome outcome() const { return outcome_; }
  std::string& bytes() { return bytes_; }

 private:
  void run(std::stop_token stop) {
    try {
      std::array<char, read_chunk_bytes> buffer;
      while (!stop.stop_requested()) {
        auto result = pipe_.read_available(buffer, poll_interval);
        if (result.status == platform::OutputPipe::ReadStatus::nothing_yet) continue;
        if (result.status == platform::OutputPipe::ReadStatus::ended) break;
        if (result.status == platform::OutputPipe::ReadStatus::failed) {
          outcome_ = Outcome::failed;
          break;
        }
        // After an overflow the stream is still drained, but nothing more is kept.
        if (shared_.admit(result.bytes)) bytes_.append(buffer.data(), result.bytes);
      }
    } catch (...) {
      outcome_ = Outcome::stopped_abnormally;
    }
    pipe_ = platform::OutputPipe(-1);  // closes this end as soon as the reader ends
    shared_.mark_reader_ended(done_);
  }

  platform::OutputPipe pipe_;
  ReaderSharedState& shared_;
  std::string bytes_;
  Outcome outcome_ = Outcome::ended;
  std::atomic<bool> done_{false};
  std::jthread thread_;  // last: starts once everything it uses exists
};

// Both readers of one command.
class OutputReaders {
 public:
  // Throws std::system_error when a thread cannot be started; a reader started already is stopped
  // and joined by its destructor.
  OutputReaders(platform::OutputPipe output, platform::OutputPipe error) {
    output_.emplace(std::move(output), shared_);
    error_.emplace(std::move(error), shared_);
  }

  bool overflowed() const { return shared_.overflowed(); }

  // Waits until both streams have ended or the deadline has come; in the second case stops both
  // readers and gives false. Both reader threads have ended when this returns.
  bool join_by(Clock::time_point deadline) {
    bool ended = shared_.wait_until(deadline, [this] { return output_->done() && error_->done(); });
    if (!ended) {
      output_->request_stop();
      error_->request_stop();
    }
    output_->join();
    error_->join();
    return ended;
  }

  // After a successful join: the output, or the first failure (standard output's reader first).
  CoreResult<CoreCommandOutput> collect(int exit_code) {
    for (OutputReader* reader : {&*output_, &*error_}) {
      if (reader->outcome() == OutputReader::Outcome::failed) {
        return std::unexpected(CoreError::command_failed(core_command_failed_detail()));
      }
      if (reader->outcome() == OutputReader::Outcome::stopped_abnormally) {
        return std::unexpected(CoreError::command_failed(std::string(output_reader_stopped_text)));
      }
    }
    if (shared_.overflowed() ||
        output_->bytes().size() + error_->bytes().size() > core_output_budget_bytes) {
      return std::unexpected(CoreError::output_too_large());
    }
    return CoreCommandOutput{std::move(output_->bytes()), std::move(error_->bytes()), exit_code};
  }

 private:
  ReaderSharedState shared_;  // first: outlives the readers
  std::optional<OutputReader> output_;
  std::optional<OutputReader> error_;
};

std::vector<std::string> core_child_environment(const std::vector<platform::EnvironmentVariable>& extra) {
  std::vector<platform::EnvironmentVariable> overrides;
  overrides.reserve(extra.size() + 1);
  overrides.push_back({std::string(core_child_marker_variable), std::string(child_marker_value)});
  overrides.insert(overrides.end(), extra.begin(), extra.end());
  return platform::child_environment(overrides);
}

CoreError spawn_error(const platform::SpawnError& error) {
  switch (error.stage) {
    case platform::SpawnStage::output_pipe:
      return CoreError::command_failed(std::string(output_stream_unavailable_text));
    case platform::SpawnStage::error_pipe:
      return CoreError::command_failed(std::string(error_stream_unavailable_text));
    case platform::SpawnStage::start: break;
  }
  return CoreError::command_failed(core_command_failed_detail());
}

// Ends the child with its process group and gives the readers a moment to finish; what they read
// is dropped by the caller.
CoreError end_child(platform::ChildProcess& child, OutputReaders& readers, CoreError result) {
  child.terminate_group();
  readers.join_by(Clock::now() + reader_grace);
  return result;
}

}  // namespace

CoreResult<CoreCommandOutput> run_core_command(const std::filesystem::path& executable,
                                               const std::vector<std::string>& arguments,
                                               std::chrono::nanoseconds deadline,
                                               const std::vector<platform::EnvironmentVariable>& extra_environment) {
  auto child = platform::spawn_process(platform::SpawnRequest{
      .program = executable,
      .arguments = arguments,
      .environment = core_child_environment(extra_environment),
      .capture_output = true,
  });
  if (!child) return std::unexpected(spawn_error(child.error()));
  auto output_pipe = child->take_output();
  auto error_pipe = child->take_error();
  if (!output_pipe) return std::unexpected(CoreError::command_failed(std::string(output_stream_unavailable_text)));
  if (!error_pipe) return std::unexpected(CoreError::command_failed(std::string(error_stream_unavailable_text)));

  std::optional<OutputReaders> readers;
  try {
    readers.emplace(std::move(*output_pipe), std::move(*error_pipe));
  } catch (const std::system_error&) {
    child->terminate_group();
    return std::unexpected(CoreError::command_failed(core_command_failed_detail()));
  }

  const auto start = Clock::now();
  while (true) {
    if (readers->overflowed()) return std::unexpected(end_child(*child, *readers, CoreError::output_too_large()));
    const auto left = deadline - (Clock::now() - start);
    auto exited = child->wait_for_exit(std::clamp<std::chrono::nanoseconds>(left, 0ns, poll_interval));
    if (!exited) {
      return std::unexpected(end_child(*child, *readers, CoreError::command_failed(core_command_failed_detail())));
    }
    if (!*exited) {
      if (Clock::now() - start >= deadline) return std::unexpected(end_child(*child, *readers, CoreError::timeout()));
      continue;
    }
    // The child has ended; its streams end when whatever else holds them lets go.
    if (!readers->join_by(start + deadline)) {
      child->terminate_group();  // a process left behind that holds the output
      return std::unexpected(CoreError::timeout());
    }
    return readers->collect(**exited);
  }
}

CoreResult<CoreCommandOutput> run_core_action(const std::vector<std::string>& arguments) {
  auto selection = resolve_core_executable();
  if (!selection) return std::unexpected(selection.error());
  return run_core_command(selection->path, arguments, core_deadline::action);
}

}  // namespace tavren
