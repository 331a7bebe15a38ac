#pragma once

// A value under a lock: read as a copy, replaced or changed in place under the lock, never
// handed out by reference. Readers share the lock. The lock is held only inside these calls, so
// a caller never holds it while taking another lock (an update's function must take none).

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tavren {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // A copy taken under the shared lock.
  T read() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  // Replaces the value under the lock.
  void replace(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

  // Replaces the value and gives the one it held, so that it is destroyed outside the lock.
  T exchange(T value) {
    std::unique_lock lock(mutex_);
    std::swap(value_, value);
    return value;
  }

  // Runs `change` on the value under the lock and gives what it gives.
  template <class Change>
  decltype(auto) update(Change&& change) {
    std::unique_lock lock(mutex_);
    return std::forward<Change>(change)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace tavren
