#include "core/core_process.h"

#include <algorithm>
#include <array>
#include <exception>
#include <span>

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

// The longest the runner waits for the child before it looks at the budget and the deadline again.
constexpr auto poll_interval = 15ms;
constexpr std::size_t read_chunk_bytes = 16384;

// Both output streams of one command, kept while they fit the shared budget together.
class OutputCollector {
 public:
  void add(platform::ChildStream stream, std::span<const char> bytes) {
    // Counted whether kept or not; after an overflow the streams are still drained, nothing is kept.
    bytes_read_ += bytes.size();
    if (bytes_read_ > core_output_budget_bytes) {
      overflowed_ = true;
      return;
    }
    (stream == platform::ChildStream::output ? output_ : error_).append(bytes.data(), bytes.size());
  }
  bool overflowed() const { return overflowed_; }
  CoreCommandOutput take(int exit_code) { return {std::move(output_), std::move(error_), exit_code}; }

 private:
  std::uint64_t bytes_read_ = 0;
  bool overflowed_ = false;
  std::string output_;
  std::string error_;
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

// Reads both streams until the child has ended and they are closed, the budget is spent or the
// deadline (counted from now) has come.
CoreResult<CoreCommandOutput> collect_output(platform::ChildProcess& child, std::chrono::nanoseconds deadline) {
  OutputCollector collector;
  std::array<char, read_chunk_bytes> buffer;
  const auto sink = [&collector](platform::ChildStream stream, std::span<const char> bytes) {
    collector.add(stream, bytes);
  };
  const auto start = Clock::now();
  while (true) {
    const auto left = deadline - (Clock::now() - start);
    auto streams = child.read_output(buffer, sink, std::clamp<std::chrono::nanoseconds>(left, 0ns, poll_interval));
    auto exited = child.wait_for_exit(0ns);
    if (!streams || !exited) {
      child.terminate_group();
      return std::unexpected(CoreError::command_failed(core_command_failed_detail()));
    }
    if (collector.overflowed()) {
      // Also when the child has ended: what it left in its group may still hold its output.
      child.terminate_group();
      return std::unexpected(CoreError::output_too_large());
    }
    // Done when the child has ended and nothing else holds its output open.
    if (*exited && !streams->any_open()) return collector.take(**exited);
    if (Clock::now() - start >= deadline) {
      // Ends the child, or what it left behind holding its output, with everything in its group.
      child.terminate_group();
      return std::unexpected(CoreError::timeout());
    }
  }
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
      // A Core that hangs must not outlive the Desktop.
      .end_with_this_process = true,
  });
  if (!child) return std::unexpected(spawn_error(child.error()));

  try {
    return collect_output(*child, deadline);
  } catch (const std::exception&) {
    // Keeping the output failed (no memory): the command is given up, with everything in its group.
    child->terminate_group();
    return std::unexpected(CoreError::command_failed(std::string(output_reader_stopped_text)));
  }
}

CoreResult<CoreCommandOutput> run_core_action(const std::vector<std::string>& arguments) {
  auto selection = resolve_core_executable();
  if (!selection) return std::unexpected(selection.error());
  return run_core_command(selection->path, arguments, core_deadline::action);
}

}  // namespace tavren
