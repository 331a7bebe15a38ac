/*
 * Holds one shared warmup outcome and a generation that rises by one with each stored outcome.
 * Writers change both under the same lock, through store_locked, and readers get copies. A writer
 * that builds on an earlier read passes that generation back, and its store is refused if another
 * came between. Waiters sleep only while the outcome is Running, and are woken after the lock is
 * released.
 */
#include "app/startup_warmup.h"

#include <limits>
#include <utility>

#include "core/application_handle.h"

namespace tavren {
namespace {

using Clock = std::chrono::steady_clock;

// Both finished alternatives also exist in WarmupOutcome, so the held value moves straight across.
// Running cannot come through here, which keeps a publication from leaving waiters asleep.
WarmupOutcome widen(FinishedWarmupOutcome outcome) {
  return std::visit([](auto&& finished) { return WarmupOutcome(std::move(finished)); }, std::move(outcome));
}

// The instant `limit_seconds` after `start`, or none when that lies beyond the clock's range
// (the wait is then as good as unbounded).
std::optional<Clock::time_point> deadline_after(Clock::time_point start, std::uint64_t limit_seconds) {
  // The room is measured first because adding a huge limit to the start would overflow the clock's
  // count. With 100 seconds of room, a limit of 99 gives an instant and 100 gives none.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start).count();
  if (room <= 0 || limit_seconds >= static_cast<std::uint64_t>(room)) return std::nullopt;
  return start + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(limit_seconds));
}

}  // namespace

std::uint64_t saturating_milliseconds(Clock::duration duration) {
  if (duration <= Clock::duration::zero()) return 0;
  // The cast drops fractions: 1999 microseconds count as 1 millisecond.
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return static_cast<std::uint64_t>(milliseconds);  // a non-negative 64-bit count always fits
}

WarmupOutcome CoreWarmup::wait_for_warmup_outcome() const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping and after each wake, so NotStarted returns at once,
  // and a spurious wake sleeps on.
  changed_.wait(lock, [this] { return !is_running(outcome_); });
  return outcome_;
}

WarmupObservation CoreWarmup::wait_for_warmup_outcome_until(std::uint64_t limit_seconds) const {
  // Taken before the lock, so time spent getting the lock counts against the limit.
  const auto start = Clock::now();
  std::unique_lock lock(mutex_);
  if (is_running(outcome_) && limit_seconds > 0) {
    const auto deadline = deadline_after(start, limit_seconds);
    if (deadline) {
      changed_.wait_until(lock, *deadline, [this] { return !is_running(outcome_); });
    } else {
      changed_.wait(lock, [this] { return !is_running(outcome_); });
    }
  }
  // The lock is still held, so the outcome and the generation belong together; relaxed order is
  // enough because writers raise the number under this lock.
  return {outcome_, generation_.load(std::memory_order_relaxed)};
}

std::optional<CoreBootstrap> CoreWarmup::peek_warmup_bootstrap() const {
  // A limit of 0 skips the wait. The observation is a copy, so moving its bootstrap out leaves the
  // shared outcome whole.
  auto observation = wait_for_warmup_outcome_until(0);
  if (auto* ready = std::get_if<WarmupReady>(&observation.outcome)) return std::move(ready->bootstrap);
  return std::nullopt;
}

std::optional<WarmupReadyBootstrap> CoreWarmup::read_warmup_ready_bootstrap() const {
  std::scoped_lock lock(mutex_);
  if (const auto* ready = std::get_if<WarmupReady>(&outcome_)) {
    return WarmupReadyBootstrap{ready->bootstrap, generation_.load(std::memory_order_relaxed)};
  }
  return std::nullopt;
}

std::optional<std::uint64_t> CoreWarmup::is_warmup_finished() const {
  std::scoped_lock lock(mutex_);
  if (is_running(outcome_)) return std::nullopt;
  return generation_.load(std::memory_order_relaxed);
}

std::uint64_t CoreWarmup::store_locked(WarmupOutcome outcome) {
  outcome_ = std::move(outcome);
  // fetch_add gives the old number, hence the + 1. Its release half pairs with the acquire load in
  // generation(), which reads without the lock.
  return generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void CoreWarmup::publish_warmup_outcome(FinishedWarmupOutcome outcome) {
  {
    std::scoped_lock lock(mutex_);
    store_locked(widen(std::move(outcome)));
  }
  changed_.notify_all();
}

void CoreWarmup::publish_warmup_ready(CoreBootstrap bootstrap, CoreRuntimeSource source, std::uint64_t elapsed_ms) {
  publish_warmup_outcome(WarmupReady{std::move(bootstrap), elapsed_ms, source});
}

std::optional<std::uint64_t> CoreWarmup::replace_warmup_bootstrap(std::uint64_t expected_generation,
                                                                  CoreBootstrap bootstrap, CoreRuntimeSource source,
                                                                  std::uint64_t elapsed_ms) {
  std::uint64_t generation = 0;
  {
    std::scoped_lock lock(mutex_);
    // The number alone is not enough: it may be that of a Running mark, and storing Ready over it
    // would make the later completion with that number fail.
    if (generation_.load(std::memory_order_relaxed) != expected_generation || is_running(outcome_)) {
      return std::nullopt;
    }
    generation = store_locked(WarmupReady{std::move(bootstrap), elapsed_ms, source});
  }
  changed_.notify_all();
  return generation;
}

bool CoreWarmup::mark_warmup_running() {
  std::scoped_lock lock(mutex_);
  // At most one call gets true, because no method puts NotStarted back. Nobody needs waking, as
  // waiters sleep only while Running.
  if (!std::holds_alternative<WarmupNotStarted>(outcome_)) return false;
  store_locked(WarmupRunning{});
  return true;
}

std::optional<std::uint64_t> CoreWarmup::restart_warmup_if_unchanged(std::uint64_t expected_generation) {
  std::uint64_t generation = 0;
  {
    std::scoped_lock lock(mutex_);
    if (generation_.load(std::memory_order_relaxed) != expected_generation || is_running(outcome_)) {
      return std::nullopt;
    }
    generation = store_locked(WarmupRunning{});
  }
  changed_.notify_all();
  return generation;
}

std::optional<std::uint64_t> CoreWarmup::complete_warmup_if_unchanged(std::uint64_t expected_generation,
                                                                      FinishedWarmupOutcome outcome) {
  std::uint64_t generation = 0;
  {
    std::scoped_lock lock(mutex_);
    // Here the outcome must be Running, the reverse of the test in restart_warmup_if_unchanged. If
    // that call gave 5, completing with 5 stores the outcome at 6, and a second completion with 5
    // is refused.
    if (generation_.load(std::memory_order_relaxed) != expected_generation || !is_running(outcome_)) {
      return std::nullopt;
    }
    generation = store_locked(widen(std::move(outcome)));
  }
  changed_.notify_all();
  return generation;
}

std::shared_ptr<CoreWarmup> get_core_warmup_state(ApplicationHandle& app) {
  return app.controllers().get<CoreWarmup>();
}

void publish_warmup_ready_for_app(ApplicationHandle& app, CoreBootstrap bootstrap, CoreRuntimeSource source) {
  if (auto warmup = get_core_warmup_state(app)) warmup->publish_warmup_ready(std::move(bootstrap), source, 0);
}

}  // namespace tavren
