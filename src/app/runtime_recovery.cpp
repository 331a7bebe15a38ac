/*
 * Repairs the Core runtime and publishes the result through the shared warmup outcome. A recovery
 * notes a finished generation, takes the lease, marks the warmup Running, repairs, and then
 * completes that mark. Each warmup step names the generation the one before it gave, so an outcome
 * that someone else stored in between makes the step give up instead of overwriting it. Renewed
 * sessions take the shorter path through publish_recovery_snapshot.
 */
#include "app/runtime_recovery.h"

#include "app/test_hooks.h"
#include "core/application_handle.h"
#include "core/core_executable.h"

namespace tavren {
namespace {

using Clock = std::chrono::steady_clock;

// Errors before the Running mark: handed back at G while G is current.
RecoveryResult unpublished(CoreWarmup& warmup, std::uint64_t generation, Clock::time_point start,
                           RuntimeRepairErrorKind kind) {
  // Passed on as a failure, the error is only checked against the generation and handed back; the
  // warmup outcome stays as it is.
  return publish_recovery_snapshot(warmup, generation, start, make_recovery_failure(kind, generation));
}

}  // namespace

RecoverySettings with_recovery_defaults(RecoverySettings settings) {
  if (!settings.repair.status) settings.repair.status = print_e2e_repair_status;
  if (!settings.verify_bundled) settings.verify_bundled = [] { return verify_bundled_core(); };
  return settings;
}

RuntimeRepairResult<RepairLease> take_repair_lease(ApplicationHandle& app, const RecoverySettings& settings) {
  auto bundled = select_bundled_core_for_repair(settings.repair.status, settings.verify_bundled);
  if (!bundled) return std::unexpected(bundled.error());
  RepairLease lease{std::move(*bundled), get_core_update_controller_state(app), {}};
  if (!lease.controller) return std::unexpected(RuntimeRepairErrorKind::update_lock);
  // Deferred so that the wait below can be bounded. The lease's members are destroyed in reverse
  // order, so the lock is released before the lease lets go of the controller.
  lease.update_lock = std::unique_lock(lease.controller->update_lock(), std::defer_lock);
  if (!lease.update_lock.try_lock_for(settings.update_lock_wait)) {
    return std::unexpected(RuntimeRepairErrorKind::update_lock);
  }
  return lease;
}

RecoveryFailure make_recovery_failure(RuntimeRepairErrorKind kind, std::uint64_t generation) {
  return {std::string(runtime_repair_error_code(kind)), std::string(runtime_repair_error_message(kind)), generation};
}

void print_e2e_repair_status([[maybe_unused]] std::string_view value) {
#ifdef TAVREN_TEST_HOOKS
  if (test_hook_enabled(repair_status_hook)) write_test_hook_line(repair_status_hook, value);
#endif
}

RecoveryResult recover_runtime(ApplicationHandle& app, const std::shared_ptr<CoreWarmup>& warmup,
                               std::optional<std::uint64_t> expected_generation, const RecoverySettings& given) {
  if (expected_generation && *expected_generation != warmup->generation()) return std::monostate{};
  const auto finished = warmup->is_warmup_finished();
  if (!finished) return std::monostate{};
  // The number read under the warmup's lock decides, since someone may have published after the
  // first comparison.
  if (expected_generation && *finished != *expected_generation) return std::monostate{};
  const std::uint64_t generation = *finished;
  const auto start = Clock::now();
  const RecoverySettings settings = with_recovery_defaults(given);

  // Held to the end: the update lock before the warmup's lock.
  auto lease = take_repair_lease(app, settings);
  if (!lease) return unpublished(*warmup, generation, start, lease.error());

  // The wait for the lease may have been long, so the generation is compared again: with 4 noted
  // above, the mark succeeds only while 4 is current, and gives 5.
  const auto running = warmup->restart_warmup_if_unchanged(generation);
  if (!running) return unpublished(*warmup, generation, start, RuntimeRepairErrorKind::session_changed);

  auto repaired = repair_to_bundled(app, lease->bundled, settings.repair);
  // Counted from before the lease was taken, so the wait for the update lock is included.
  const std::uint64_t elapsed = saturating_milliseconds(Clock::now() - start);
  if (!repaired) {
    // The 0 is never handed out: the failure returned below carries the published generation, 6
    // after a Running mark of 5.
    const RecoveryFailure failure = make_recovery_failure(repaired.error(), 0);
    const auto published = warmup->complete_warmup_if_unchanged(
        *running, WarmupFailed{failure.message, failure.code, warmup_timeout_ms, elapsed, std::nullopt});
    if (!published) return std::monostate{};
    return RecoveryFailure{failure.code, failure.message, *published};
  }
  // The bundled Core answered the bootstrap, whether or not the promotion followed.
  const CoreRuntimeSource source = CoreRuntimeSource::bundled;
  // The bootstrap is copied here because the session returned below still needs it.
  const auto published =
      warmup->complete_warmup_if_unchanged(*running, WarmupReady{repaired->bootstrap, elapsed, source});
  if (!published) return std::monostate{};
  return ScopedCoreSession{std::move(repaired->bootstrap), std::string(bounded_recovery_selection), *published,
                           source};
}

RecoveryResult publish_recovery_snapshot(CoreWarmup& warmup, std::uint64_t generation, Clock::time_point start,
                                         std::variant<RecoveryFailure, ScopedCoreSession> result) {
  // A failure stores nothing, so this look without the lock is enough for it; for a session,
  // replace_warmup_bootstrap compares again under the lock.
  if (warmup.generation() != generation) return std::monostate{};
  if (auto* failure = std::get_if<RecoveryFailure>(&result)) return std::move(*failure);
  auto& session = std::get<ScopedCoreSession>(result);
  const auto stored = warmup.replace_warmup_bootstrap(generation, session.bootstrap, session.source,
                                                      saturating_milliseconds(Clock::now() - start));
  if (!stored) return std::monostate{};
  session.generation = *stored;
  return std::move(session);
}

}  // namespace tavren
