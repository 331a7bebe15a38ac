#pragma once

// The threads that the desktop starts for its background work (the Core warmup, the start-up
// workers, the update loops): started with a name or none, kept until the owner goes, which
// joins them.

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/thread.h"

namespace tavren {

using ThreadBody = std::move_only_function<void()>;

// Starts `body` on a new thread, named `name` (empty: unnamed); the system's error when no thread
// could be started (the body is then dropped unrun).
using ThreadStarter = std::function<std::expected<void, std::error_code>(std::string_view name, ThreadBody body)>;

// The stack of every background thread: the size threads of the desktop get by default.
inline constexpr std::size_t background_thread_stack_bytes = 2 * 1024 * 1024;

// Owns the threads it starts and joins them all when it is destroyed; a thread that has ended
// is let go at the next start. The desktop's own registry lives as long as the process.
class BackgroundThreads {
 public:
  BackgroundThreads() = default;
  BackgroundThreads(const BackgroundThreads&) = delete;
  BackgroundThreads& operator=(const BackgroundThreads&) = delete;
  ~BackgroundThreads();

  std::expected<void, std::error_code> start(std::string_view name, ThreadBody body);
  // A starter that starts its threads here; the registry must outlive it.
  ThreadStarter starter();

  // Waits for every thread started so far (tests).
  void join_all();

 private:
  struct Entry {
    platform::StackThread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  std::mutex mutex_;
  std::vector<Entry> threads_;
};

// The text a thread that must run but cannot be started ends the process with.
inline constexpr std::string_view spawn_failed_text = "failed to spawn thread";

// Writes "failed to spawn thread: <system error>" to standard error and ends the process.
[[noreturn]] void fail_to_spawn_thread(const std::error_code& error);

// Starts a thread that must run: a failure ends the process.
void start_required_thread(const ThreadStarter& starter, std::string_view name, ThreadBody body);

}  // namespace tavren
