#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/notifications.h"

namespace tavren::testing {

// Joinable threads in place of the detached notification waiters, so a test can wait until
// every waiter has ended. Can be told to refuse new threads, as a system out of threads would.
class NotificationThreads {
 public:
  NotificationThreads() = default;
  NotificationThreads(const NotificationThreads&) = delete;
  NotificationThreads& operator=(const NotificationThreads&) = delete;
  ~NotificationThreads() { join_all(); }

  NotificationThreadStarter starter() {
    return [this](std::string_view name, std::move_only_function<void()> body) {
      std::scoped_lock lock(mutex_);
      names_.emplace_back(name);
      if (refuse_) return false;
      threads_.emplace_back(std::move(body));
      return true;
    };
  }

  void refuse_starts(bool refuse) {
    std::scoped_lock lock(mutex_);
    refuse_ = refuse;
  }
  // The names asked for, refused starts included.
  std::vector<std::string> names() const {
    std::scoped_lock lock(mutex_);
    return names_;
  }
  void forget_names() {
    std::scoped_lock lock(mutex_);
    names_.clear();
  }

  // Waits until every thread started so far has ended.
  void join_all() {
    std::vector<std::jthread> threads;
    {
      std::scoped_lock lock(mutex_);
      threads.swap(threads_);
    }
    threads.clear();
  }

 private:
  mutable std::mutex mutex_;
  bool refuse_ = false;
  std::vector<std::string> names_;
  std::vector<std::jthread> threads_;
};

}  // namespace tavren::testing
