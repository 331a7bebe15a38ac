#pragma once

// The Desktop's main question to the Core, `desktop bootstrap --json`, and the snapshot loaded
// from a fresh answer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/core_error.h"
#include "core/core_executable.h"
#include "core/core_process.h"
#include "core/desktop_snapshot.h"
#include "core/model.h"
#include "core/preferences.h"

namespace tavren {

// The arguments of the bootstrap command, as shown in diagnostic events.
inline constexpr std::string_view core_bootstrap_command_text = "desktop bootstrap --json";

// Runs `desktop bootstrap --json` on the executable and judges the answer:
// - exit 0: the contract document (kind 6 "The response did not match the Desktop contract." when
//   it is none, kind 7 when its schema is another, kind 8 when its Core version is not supported),
//   with `observedAt` set to the current UTC time when the Core left it out;
// - a non-zero exit whose standard error names the unknown `desktop` command: a Core too old for
//   the contract, kind 8 with the version word its `--version` prints, or kind 7 when that cannot
//   be read;
// - any other non-zero exit: kind 5 with the common detail (the Core's own error output is never
//   shown).
// The runner's failures (kinds 3, 4 and 5) come back as they are. Everything, the version probe of
// an old Core included, happens within the one deadline, counted from the call.
CoreResult<CoreBootstrap> run_core_bootstrap(const std::filesystem::path& executable,
                                             std::chrono::nanoseconds deadline);

// `run_core_bootstrap` with `core_deadline::bootstrap_probe` (5 s).
CoreResult<CoreBootstrap> probe_core_bootstrap(const std::filesystem::path& executable);

// A bootstrap with the Core executable that gave it.
struct ResolvedCoreBootstrap {
  CoreBootstrap bootstrap;
  CoreRuntimeSelection selection;
};

// Resolves the Core anew (resolve_core_executable) and runs its bootstrap with the deadline. The
// first failure is the result: kinds 0 to 2 of the resolution, then kinds 3 to 8 of the run.
CoreResult<ResolvedCoreBootstrap> resolve_and_bootstrap_core(std::chrono::seconds deadline);

// The outcome of one snapshot load. The snapshot command builds the same record from the shared
// warmup's outcome, where the duration and the deadline may be unknown.
struct SnapshotLoadResult {
  std::optional<std::uint64_t> elapsed_ms;   // from the start of the load to the end of the bootstrap
  std::optional<std::uint64_t> deadline_ms;  // the bootstrap's deadline
  DesktopSnapshot snapshot;
  std::optional<std::string> support_code;   // the failure's support code; none on success
  std::optional<CoreRuntimeSource> runtime_source;  // the Core that answered; none on failure
};

// The bootstrap's deadline in a snapshot load, in milliseconds.
inline constexpr std::uint64_t snapshot_load_deadline_ms =
    std::chrono::milliseconds(core_deadline::bootstrap).count();

// Resolves the Core and runs its bootstrap within 75 s, and turns the answer into a snapshot that
// carries the given preferences and Core update status. Never fails: a Core without the contract
// or of an unsupported version gives the "incompatible" snapshot, every other failure the
// unavailable one with the error's user sentence; both with the error's support code.
SnapshotLoadResult load_snapshot_from_core(const DesktopPreferences& preferences,
                                           const CoreUpdateStatus& core_update);

}  // namespace tavren
