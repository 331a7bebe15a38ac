/*
 * Starts threads, keeps them in a list guarded by mutex_, and lets go of the finished ones at the
 * next start or joins them all in join_all, which the destructor runs. Other code gets at it
 * through a ThreadStarter, and start_required_thread turns a failed start into the end of the
 * process.
 */
#include "startup/background_threads.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tavren {

BackgroundThreads::~BackgroundThreads() { join_all(); }

std::expected<void, std::error_code> BackgroundThreads::start(std::string_view name, ThreadBody body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto started = platform::StackThread::start(background_thread_stack_bytes, name,
                                              [finished, body = std::move(body)]() mutable {
                                                body();
                                                // Set after the body, so true means the body has
                                                // returned; the release pairs with the acquire in
                                                // start.
                                                finished->store(true, std::memory_order_release);
                                              });
  if (!started) return std::unexpected(started.error());
  // The thread already runs here, so it may start others before its own entry is in the list.
  std::scoped_lock lock(mutex_);
  // Joining a thread whose body has returned takes no time.
  std::erase_if(threads_, [](Entry& entry) { return entry.finished->load(std::memory_order_acquire); });
  threads_.push_back({std::move(*started), std::move(finished)});
  return {};
}

ThreadStarter BackgroundThreads::starter() {
  // Holds a bare pointer to this registry, not a share in it.
  return [this](std::string_view name, ThreadBody body) { return start(name, std::move(body)); };
}

void BackgroundThreads::join_all() {
  // Threads may start further threads here while they end, so take the list until it stays empty.
  while (true) {
    std::vector<Entry> taken;
    {
      std::scoped_lock lock(mutex_);
      taken.swap(threads_);
    }
    if (taken.empty()) return;
    // Joined with the mutex released: a thread being joined may call start, which takes the same
    // mutex, and holding it here would deadlock.
    for (auto& entry : taken) entry.thread.join();
  }
}

void fail_to_spawn_thread(const std::error_code& error) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(spawn_failed_text.size()), spawn_failed_text.data(),
               error.message().c_str());
  std::fflush(stderr);
  std::abort();
}

void start_required_thread(const ThreadStarter& starter, std::string_view name, ThreadBody body) {
  auto started = starter(name, std::move(body));
  if (!started) fail_to_spawn_thread(started.error());
}

}  // namespace tavren
