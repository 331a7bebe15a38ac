#pragma once

// The repair of the managed runtime back to the verified bundled Core: the daemon stopped, the
// pointer "current.json" set aside as "current.before-desktop-repair.json", the bundled Core's
// bootstrap, and the bundled Core promoted again. A failed bootstrap puts the previous managed
// state back. The caller holds the update lock of CoreUpdateController for the whole repair.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/core_process.h"
#include "core/model.h"
#include "updates/core_update/promotion.h"
#include "updates/core_update/startup_runtime.h"

namespace tavren {

class ApplicationHandle;

enum class RuntimeRepairErrorKind : std::uint8_t {
  external_override,   // 0
  bundled_missing,     // 1
  state_unavailable,   // 2
  bootstrap_timeout,   // 3
  bootstrap_failed,    // 4
  daemon_stop,         // 5
  update_lock,         // 6
  session_changed,     // 7
};

// The support code ("repair_external_override", ...) and the user sentence of a kind.
std::string_view runtime_repair_error_code(RuntimeRepairErrorKind kind);
std::string_view runtime_repair_error_message(RuntimeRepairErrorKind kind);

struct RepairOutcome {
  CoreBootstrap bootstrap;              // what the bundled Core answered
  std::filesystem::path executable;     // the bundled executable that answered
  bool backup_made = false;             // "current.json" was set aside
  bool promoted = false;                // the bundled Core is the managed runtime again
};

template <class T>
using RuntimeRepairResult = std::expected<T, RuntimeRepairErrorKind>;

// Receives the test-hook words of the repair ("started", "external-override", "bundled").
using RepairStatusSink = std::function<void(std::string_view)>;

// The verified bundled Core for a repair: kind 0 when ORVEL_TAVREN_DESKTOP_CORE is present (an
// empty value too), kind 1 when no bundled Core verifies.
RuntimeRepairResult<std::filesystem::path> select_bundled_core_for_repair(const RepairStatusSink& status = {});
RuntimeRepairResult<std::filesystem::path> select_bundled_core_for_repair(
    const RepairStatusSink& status, const std::function<CoreResult<std::filesystem::path>()>& verify_bundled);

// What a repair may be given in place of this build's own parts; tests put their own in.
struct RepairSettings {
  std::chrono::seconds bootstrap_budget = core_deadline::bootstrap;
  // The promotion after a good bootstrap: when empty, install_bundled_as_managed_within with the
  // inputs and the deadline below (the repair holds the update lock, so its promotion is bounded
  // like setup's).
  std::function<CoreUpdateResult<ManagedInstall>(const CoreUpdatePaths&)> promote;
  std::function<BundledPromotionInputs()> promotion_inputs = build_bundled_promotion_inputs;
  std::chrono::milliseconds promotion_deadline = tavren::promotion_deadline;
  RepairStatusSink status;
};

// Repairs to the bundled Core at `bundled` (select_bundled_core_for_repair):
// 1. stops the daemon with the cached managed Core when one is set, else with the bundled Core:
//    kind 5 when that stop fails (the other Core is not tried);
// 2. sets an existing "current.json" aside (links are not followed; an old backup is replaced;
//    a pointer or backup that is a directory, or a failed rename, is kind 2);
// 3. clears the cached managed path and runs the bundled Core's bootstrap within the budget;
// 4. on failure puts the cached path and the pointer back: kind 3 for a time-out, else 4;
// 5. on success promotes the bundled Core again within the promotion deadline, which sets the
//    cached managed path; a failed or timed-out promotion leaves the bundled Core in use and is
//    not reported (no event).
RuntimeRepairResult<RepairOutcome> repair_to_bundled(ApplicationHandle& app, const std::filesystem::path& bundled,
                                                     const RepairSettings& settings = {});

}  // namespace tavren
