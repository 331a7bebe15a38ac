#pragma once

// The bounded recovery of the Core runtime after a failed dashboard start: one repair to the
// verified bundled Core (updates/core_update/runtime_repair.h) under the Core update lock, marked
// as a running warmup and published as the shared warmup outcome only while nobody else has
// published since; and the publication of a renewed Core session on the same terms.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/startup_warmup.h"
#include "updates/core_update/core_update_controller.h"
#include "updates/core_update/runtime_repair.h"

namespace tavren {

class ApplicationHandle;

// A Core bootstrap that carries a current scoped dashboard session, with how it was obtained
// ("active shared Core warmup", "renewed Core session" or `bounded_recovery_selection`), the
// warmup generation it belongs to and the Core that gave it.
struct ScopedCoreSession {
  CoreBootstrap bootstrap;
  std::string selection;
  std::uint64_t generation = 0;
  CoreRuntimeSource source = CoreRuntimeSource::bundled;

  bool operator==(const ScopedCoreSession&) const = default;
};

// A recovery that failed: the support code and user sentence of a RuntimeRepairError kind, and the
// warmup generation it refers to.
struct RecoveryFailure {
  std::string code;
  std::string message;
  std::uint64_t generation = 0;

  bool operator==(const RecoveryFailure&) const = default;
};

// Nothing (the recovery did not apply and published nothing), a failure, or the session.
using RecoveryResult = std::variant<std::monostate, RecoveryFailure, ScopedCoreSession>;

inline constexpr std::string_view bounded_recovery_selection = "bounded bundled Core recovery";
// How long a repair waits for the Core update lock that a check or an update run holds.
inline constexpr std::chrono::seconds repair_update_lock_wait{120};

RecoveryFailure make_recovery_failure(RuntimeRepairErrorKind kind, std::uint64_t generation);

// Test builds: writes "ORVEL_TAVREN_DESKTOP_E2E_REPAIR_STATUS=<value>" to standard error when
// that variable is present; nothing otherwise (and always nothing in other builds).
void print_e2e_repair_status(std::string_view value);

struct RecoverySettings {
  RepairSettings repair;  // its status sink is print_e2e_repair_status when empty
  std::function<CoreResult<std::filesystem::path>()> verify_bundled;  // verify_bundled_core when empty
  std::chrono::milliseconds update_lock_wait = repair_update_lock_wait;
};

// This build's parts for the settings left empty.
RecoverySettings with_recovery_defaults(RecoverySettings settings);

// What a repair holds while it runs: the verified bundled Core, and the Core update lock.
struct RepairLease {
  std::filesystem::path bundled;
  std::shared_ptr<CoreUpdateController> controller;
  std::unique_lock<std::timed_mutex> update_lock;
};

// Selects the bundled Core (kinds 0 and 1), then waits at most the settings' bound for the Core
// update lock (kind 6 when the controller is missing or the bound passes).
RuntimeRepairResult<RepairLease> take_repair_lease(ApplicationHandle& app, const RecoverySettings& settings);

// The bounded recovery, on a worker of the blocking pool. Nothing when `expected_generation` is
// given and no longer current, or while a warmup runs. Otherwise, with G the current generation:
// the bundled Core is selected, the update lock waited for (kind 6 when the controller is missing
// or the wait passes its bound), the warmup marked Running (G+1; kind 7 when someone published
// first), the repair run, and its result stored as Ready or Failed only while the outcome is still
// that Running mark (G+2). The session's source is bundled, the Core that answered the repair's
// bootstrap, also when the repair promoted it again. Errors before the Running mark come back as
// failures at G while G is still current, else nothing.
RecoveryResult recover_runtime(ApplicationHandle& app, const std::shared_ptr<CoreWarmup>& warmup,
                               std::optional<std::uint64_t> expected_generation,
                               const RecoverySettings& settings = {});

// Publishes a renewed session as the ready warmup outcome while `generation` is current and no
// warmup runs (its bootstrap, source and the milliseconds since `start`), giving it back with the
// new generation; a failure comes back unchanged while `generation` is current; nothing otherwise.
RecoveryResult publish_recovery_snapshot(CoreWarmup& warmup, std::uint64_t generation,
                                         std::chrono::steady_clock::time_point start,
                                         std::variant<RecoveryFailure, ScopedCoreSession> result);

}  // namespace tavren
