#pragma once

// The shared outcome of the start-up Core bootstrap: produced once by the warmup thread, read,
// awaited and later replaced by the start-up workers, the tray, the commands and the recovery.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/core_executable.h"
#include "core/model.h"

namespace tavren {

class ApplicationHandle;

// The time-out that every failed warmup outcome reports.
inline constexpr std::uint64_t warmup_timeout_ms = 75'000;
// The start-up warmup's overall deadline, counted from the start of its thread; both bootstrap
// attempts and the daemon stops before them fit in it.
inline constexpr std::chrono::seconds startup_warmup_deadline{120};
// The support code of a warmup whose thread could not be started.
inline constexpr std::string_view warmup_thread_failed_code = "core_warmup_thread_failed";

struct WarmupNotStarted {
  bool operator==(const WarmupNotStarted&) const = default;
};
struct WarmupRunning {
  bool operator==(const WarmupRunning&) const = default;
};
// The Core answered the bootstrap contract.
struct WarmupReady {
  CoreBootstrap bootstrap;
  std::uint64_t elapsed_ms = 0;
  CoreRuntimeSource source = CoreRuntimeSource::bundled;
  bool operator==(const WarmupReady&) const = default;
};
// The warmup gave up.
struct WarmupFailed {
  std::string message;  // one user sentence
  std::string code;     // support code
  std::uint64_t timeout_ms = warmup_timeout_ms;
  std::uint64_t elapsed_ms = 0;
  std::optional<CoreRuntimeSource> source;  // none when no Core executable was selected
  bool operator==(const WarmupFailed&) const = default;
};

using WarmupOutcome = std::variant<WarmupNotStarted, WarmupRunning, WarmupReady, WarmupFailed>;
// What a warmup or a recovery ends with.
using FinishedWarmupOutcome = std::variant<WarmupReady, WarmupFailed>;

inline bool is_running(const WarmupOutcome& outcome) { return std::holds_alternative<WarmupRunning>(outcome); }

// An outcome together with the generation it was read at.
struct WarmupObservation {
  WarmupOutcome outcome;
  std::uint64_t generation = 0;
};

struct WarmupReadyBootstrap {
  CoreBootstrap bootstrap;
  std::uint64_t generation = 0;
};

// Whole milliseconds of a monotonic duration, saturating at the largest 64-bit value; negative
// durations count as 0.
std::uint64_t saturating_milliseconds(std::chrono::steady_clock::duration duration);

// One per process, shared by everybody that reads or replaces the outcome. Every read hands out
// a copy; the stored outcome is never lent out. The lock is held only for a copy, a swap or a
// comparison. Lock order: the Core update lock before this one.
class CoreWarmup {
 public:
  CoreWarmup() = default;
  CoreWarmup(const CoreWarmup&) = delete;
  CoreWarmup& operator=(const CoreWarmup&) = delete;

  // Waits without a time limit while the outcome is Running; never gives Running.
  WarmupOutcome wait_for_warmup_outcome() const;
  // Waits while Running, at most `limit_seconds` from the call (0: at once); Running when the
  // limit passed. Gives the generation read together with the outcome.
  WarmupObservation wait_for_warmup_outcome_until(std::uint64_t limit_seconds) const;
  // The ready bootstrap without waiting, or none for NotStarted, Running and Failed.
  std::optional<CoreBootstrap> peek_warmup_bootstrap() const;
  // The ready bootstrap with the current generation, or none unless Ready.
  std::optional<WarmupReadyBootstrap> read_warmup_ready_bootstrap() const;
  // The current generation when the outcome is not Running; none while Running.
  std::optional<std::uint64_t> is_warmup_finished() const;

  // Replaces the outcome whatever it was; generation + 1; wakes all waiters.
  void publish_warmup_outcome(FinishedWarmupOutcome outcome);
  void publish_warmup_ready(CoreBootstrap bootstrap, CoreRuntimeSource source, std::uint64_t elapsed_ms);
  // Stores Ready only when the generation is still `expected_generation` and the outcome is not
  // Running; gives the new generation, or none (the bootstrap is dropped).
  std::optional<std::uint64_t> replace_warmup_bootstrap(std::uint64_t expected_generation, CoreBootstrap bootstrap,
                                                        CoreRuntimeSource source, std::uint64_t elapsed_ms);
  // NotStarted becomes Running (generation + 1, nobody woken); false and no change otherwise.
  bool mark_warmup_running();
  // With the generation unchanged and the outcome not Running: Running, generation + 1, all
  // waiters woken; gives the new generation, or none without a change.
  std::optional<std::uint64_t> restart_warmup_if_unchanged(std::uint64_t expected_generation);
  // With the generation unchanged and the outcome Running: stores the outcome, generation + 1,
  // all waiters woken; gives the new generation, or none (the outcome is dropped).
  std::optional<std::uint64_t> complete_warmup_if_unchanged(std::uint64_t expected_generation,
                                                            FinishedWarmupOutcome outcome);

  // The generation without the lock: a quick pre-check only; decisions compare under the lock.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  // Stores the outcome and raises the generation; the lock is held. Gives the new generation.
  std::uint64_t store_locked(WarmupOutcome outcome);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  WarmupOutcome outcome_ = WarmupNotStarted{};
  std::atomic<std::uint64_t> generation_{0};
};

// The managed CoreWarmup, or none when it is not managed.
std::shared_ptr<CoreWarmup> get_core_warmup_state(ApplicationHandle& app);
// Publishes Ready with elapsed 0 when CoreWarmup is managed; otherwise drops the bootstrap.
void publish_warmup_ready_for_app(ApplicationHandle& app, CoreBootstrap bootstrap, CoreRuntimeSource source);

}  // namespace tavren
