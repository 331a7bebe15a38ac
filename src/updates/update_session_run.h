#pragma once

// The visible Core update session: finds the current Core and its channel, asks whether the
// update needs approval, waits (bounded) for the approval proof when it does, runs the Core
// update and publishes every phase of the session. Also the session shown while the Desktop
// installs an update of itself.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/desktop_snapshot.h"
#include "updates/approval_gate.h"
#include "updates/update_session.h"

namespace tavren {

class ApplicationHandle;
class CoreUpdateController;

// The session's texts that other modules and tests name.
inline constexpr std::string_view approval_check_failed_text =
    "Desktop could not check whether this update needs approval, so the update did not start. Try the update again.";
inline constexpr std::string_view approval_prompt_expired_text =
    "The approval prompt expired. Start the update again when you can confirm it.";
inline constexpr std::string_view approval_prompt_closed_text =
    "The approval prompt closed before the update could continue.";
inline constexpr std::string_view packaged_session_title = "Download a newer Desktop installer";
inline constexpr std::string_view managed_externally_session_title = "Tavren CLI is already up to date";

// One explicit Core update run with the accepted proof (or none); the proof is released unread
// when it returns.
using CoreUpdateRun =
    std::function<CoreUpdateStatus(ApplicationHandle&, CoreUpdateController&, std::optional<UpdateProof>)>;

// This build's Core update run.
CoreUpdateRun make_core_update_run();

struct CoreUpdateSessionSettings {
  // How long the session waits for the approval proof (monotonic time).
  std::chrono::steady_clock::duration proof_wait = update_proof_wait_limit;
  // The Core's own answer on the approval gate, when the gate file does not settle it.
  ApprovalStatusCommand ask_approval_status = run_approval_status_command;
  CoreUpdateRun run_update = make_core_update_run();
  // Test builds: ORVEL_TAVREN_DESKTOP_E2E_TRAY_UPDATE set, so no proof is awaited. Always false
  // in builds without test hooks.
  std::function<bool()> skip_proof_wait = tray_update_test_hook_set;

  static bool tray_update_test_hook_set();
};

// Runs one visible Core update session; the caller holds the controller's `busy` claim. Every
// wait is bounded (the version probe 90 s, the Core's gate answer 180 s, the proof
// `proof_wait`), and every road ends with a final state published (dropped while abandoned).
// Blocking: never on the main thread.
void run_core_update_session(ApplicationHandle& app, UpdateSessionController& controller,
                             const CoreUpdateSessionSettings& settings = {});

// The worker thread's body that desktop_begin_visible_core_update starts after claiming `busy`:
// the session, then `busy` released, on every road.
void run_visible_core_update_worker(ApplicationHandle& app, std::shared_ptr<UpdateSessionController> controller,
                                    const CoreUpdateSessionSettings& settings = {});

// The session shown while a ready Desktop update downloads and installs: phase "updating", the
// preferred Desktop channel, percent 12, product "desktop", the Desktop's version and, only while
// the Desktop update is installing, the version it installs. Nothing without a controller.
void publish_desktop_install_session(ApplicationHandle& app);

}  // namespace tavren
