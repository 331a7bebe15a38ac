/*
 * Runs one visible Core update from start to end on the calling thread and publishes a session
 * state at each stage: preparing, awaiting proof if the approval gate asks for one, updating, then
 * succeeded or failed. Each stage builds a fresh record from the Core found at the start, while
 * progress made during the run is read back from the controller. Failures before the run end the
 * session early with a failed state. A separate function publishes the session shown while the
 * Desktop app installs its own update.
 */
#include "updates/update_session_run.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/application_configuration.h"
#include "core/application_handle.h"
#include "core/core_executable.h"
#include "core/core_version.h"
#include "core/preferences.h"
#include "platform/environment.h"
#include "updates/core_update/core_update_controller.h"
#include "updates/core_update/core_update_run.h"
#include "updates/core_update/support.h"
#include "updates/desktop_update/status.h"

namespace tavren {
namespace {

// The percents rise with the stages: 6, then 12 if a proof is asked for, 22 and 100. The 8 appears
// only when the approval check fails.
constexpr std::uint8_t preparing_percent = 6;
constexpr std::uint8_t approval_check_percent = 8;
constexpr std::uint8_t awaiting_proof_percent = 12;
constexpr std::uint8_t updating_percent = 22;
constexpr std::uint8_t finished_percent = 100;
constexpr std::uint8_t desktop_install_percent = 12;

constexpr std::string_view updating_cli_title = "Updating Tavren CLI";
constexpr std::string_view preparing_detail = "Getting the update ready and checking whether it needs your approval.";
constexpr std::string_view awaiting_proof_title = "Tavren CLI needs your OK to update";
constexpr std::string_view password_proof_detail =
    "You turned on update approvals, so Orvel Tavren asks for your approval password before it changes anything.";
constexpr std::string_view totp_proof_detail =
    "You turned on authenticator approval for updates, so Orvel Tavren asks for a code from your authenticator app.";
constexpr std::string_view updating_detail = "Reconnecting your apps with this approval, then starting the new version.";
constexpr std::string_view desktop_install_title = "Updating the Desktop app";
constexpr std::string_view desktop_install_detail =
    "The new Desktop build downloads in the background. Orvel Tavren restarts when it is ready.";
// The session needs the Core update controller; the application always manages one.
constexpr std::string_view no_core_update_controller_text = "Desktop could not start a Core update.";

constexpr std::string_view failed_status = "failed";
constexpr std::string_view packaged_status = "packaged";
constexpr std::string_view stable_channel = "stable";
constexpr std::string_view beta_channel = "beta";

#ifdef TAVREN_TEST_HOOKS
// The tray-update test hook of app/test_hooks.h, which this folder cannot include.
constexpr std::string_view tray_update_hook_variable = "ORVEL_TAVREN_DESKTOP_E2E_TRAY_UPDATE";
#endif

// The version is absent when no Core was found or none could be read; the channel is filled in
// either way.
struct CurrentCore {
  std::optional<std::string> version;
  std::string channel;
};

// The version and channel of the Core in use: a managed Core's valid pointer names its version,
// otherwise the Core is asked (`--version`, at most 90 s).
CurrentCore find_current_core(ApplicationHandle& app) {
  const auto selection = resolve_core_executable();
  if (!selection) return {std::nullopt, std::string(core_channel_name(core_channel_of_version(std::nullopt)))};
  std::optional<std::string> version;
  if (selection->source == CoreRuntimeSource::managed) version = read_managed_core_version(app);
  // Also reached for a managed Core whose version could not be read. If the probe fails too, the
  // version stays empty and the session goes on without it.
  if (!version) {
    if (auto probed = probe_core_version(selection->path)) version = std::move(*probed);
  }
  // Only an override Core takes its channel from its version; a Core from another source is
  // reported as stable whatever its version says.
  if (selection->source != CoreRuntimeSource::override) return {std::move(version), std::string(stable_channel)};
  // Computed before the return, which moves the version away.
  std::string channel(core_channel_name(core_channel_of_version(version)));
  return {std::move(version), std::move(channel)};
}

// Starts from the default session, so latest version, action and error stay absent unless the
// caller sets them.
UpdateSessionState cli_session(const CurrentCore& core, UpdateSessionPhase phase, ApprovalGateMode mode,
                               std::uint8_t percent, std::string_view title, std::string_view detail) {
  UpdateSessionState state = make_default_update_session();
  state.phase = phase;
  state.channel = core.channel;
  state.proof_method = mode;
  state.percent = percent;
  state.title = std::string(title);
  state.detail = std::string(detail);
  state.current_version = core.version;
  state.product = UpdateProduct::cli;
  return state;
}

// These failures come before the run has reported anything, so there is no latest version to pass
// on.
void publish_failed(UpdateSessionController& controller, ApplicationHandle& app, const CurrentCore& core,
                    ApprovalGateMode mode, std::uint8_t percent, std::string_view error) {
  publish_update_session(controller, app,
                         make_failed_update_session(core.channel, mode, percent, core.version, std::nullopt,
                                                    UpdateProduct::cli, std::string(error)));
}

// Waits for the proof (at most `wait`); the proof that fits the mode, or the sentence that ends
// the session. The receiving end is gone when this returns, so a later send fails.
std::expected<UpdateProof, std::string_view> await_update_proof(UpdateSessionController& controller,
                                                                ApplicationHandle& app, const CurrentCore& core,
                                                                ApprovalGateMode mode,
                                                                std::chrono::steady_clock::duration wait) {
  // The sender must be in the slot before the prompt is published, or a quick answer would find
  // nobody to take it. Opening the channel before the abandoned test matters too: if the mark is
  // set after that test, the abandoning side finds this sender and, by dropping it, ends the wait.
  UpdateProofReceiver receiver = controller.open_proof_channel();
  // Abandoned before the prompt could show: the abandon command dropped the sender it found, or
  // found none yet; either way nobody sees this prompt, so no proof may start an update.
  if (controller.is_abandoned()) {
    // The returned sender is destroyed at once, which leaves the slot empty for any later proof.
    controller.take_proof_sender();
    return std::unexpected(approval_prompt_closed_text);
  }
  publish_update_session(controller, app,
                         cli_session(core, UpdateSessionPhase::awaiting_proof, mode, awaiting_proof_percent,
                                     awaiting_proof_title,
                                     mode == ApprovalGateMode::totp ? totp_proof_detail : password_proof_detail));
  // The time allowed counts from after the prompt was published, on the steady clock, so changes
  // to the wall clock do not affect it.
  auto received = receiver.wait_until(std::chrono::steady_clock::now() + wait);
  if (!received) {
    return std::unexpected(received.error() == ProofWaitEnd::timed_out ? approval_prompt_expired_text
                                                                       : approval_prompt_closed_text);
  }
  // An unfitting proof ends the session, as the one-shot wait allows no second try. The refusal is
  // a view of a constant text and stays valid after the proof is destroyed.
  if (const auto refusal = validate_update_proof(mode, *received)) return std::unexpected(*refusal);
  return std::move(*received);
}

// Turns the run's result into the last state. Versions the run reports take precedence; the Core
// found at the start and the reread session only fill gaps.
UpdateSessionState final_session(const CurrentCore& core, ApprovalGateMode mode, const CoreUpdateStatus& run,
                                 const UpdateSessionState& reread) {
  const auto current_version = run.current_version ? run.current_version : core.version;
  if (run.status == failed_status) {
    // A failure keeps the progress reached: a reread percent of 55 stays 55, while 0 becomes 22.
    return make_failed_update_session(core.channel, mode, std::max(reread.percent, updating_percent), current_version,
                                      run.latest_version ? run.latest_version : reread.latest_version,
                                      UpdateProduct::cli, run.message);
  }
  const bool packaged = run.status == packaged_status;
  // A status other than the two a run gives leaves the title to the screen ("... is up to date").
  std::string_view title;
  if (packaged) {
    title = packaged_session_title;
  } else if (run.status == "managed_externally") {
    title = managed_externally_session_title;
  }
  UpdateSessionState state =
      cli_session(core, UpdateSessionPhase::succeeded, mode, finished_percent, title, run.message);
  state.current_version = current_version;
  state.latest_version = run.latest_version;
  // Only a packaged Core gets the follow-up action; the other successful results leave it absent.
  if (packaged) state.action = std::string(open_desktop_release_action);
  return state;
}

}  // namespace

// The returned function captures nothing, so it can be kept beyond any one session. The progress
// callback is made anew for each run from the application passed in.
CoreUpdateRun make_core_update_run() {
  return [](ApplicationHandle& app, CoreUpdateController& controller, std::optional<UpdateProof> proof) {
    return run_core_update(app, controller, true, update_session_progress(app), std::move(proof));
  };
}

// Only whether the variable is set counts here, not its content. Without the test hooks compiled
// in, the answer is false and the environment is not read.
bool CoreUpdateSessionSettings::tray_update_test_hook_set() {
#ifdef TAVREN_TEST_HOOKS
  return platform::environment_variable(tray_update_hook_variable).has_value();
#else
  return false;
#endif
}

// Blocks through the proof wait and the whole update, so the proof has to be sent from another
// thread.
void run_core_update_session(ApplicationHandle& app, UpdateSessionController& controller,
                             const CoreUpdateSessionSettings& settings) {
  const auto updates = get_core_update_controller_state(app);
  // Looked up before the controller is tested, so that even the failure below can name the version
  // and channel.
  const CurrentCore core = find_current_core(app);
  if (!updates) {
    publish_failed(controller, app, core, ApprovalGateMode::none, preparing_percent, no_core_update_controller_text);
    return;
  }
  publish_update_session(controller, app,
                         cli_session(core, UpdateSessionPhase::preparing, ApprovalGateMode::none, preparing_percent,
                                     updating_cli_title, preparing_detail));

  const auto mode = find_approval_gate_mode(core_home_dir(), settings.ask_approval_status);
  // An unknown gate is a failure and not the same as none; otherwise an update could start without
  // the approval the user asked for.
  if (!mode) {
    publish_failed(controller, app, core, ApprovalGateMode::none, approval_check_percent, approval_check_failed_text);
    return;
  }
  std::optional<UpdateProof> proof;
  // The optional callback is consulted only when the gate wants a proof. If it returns true, the
  // run starts with an empty proof.
  if (*mode != ApprovalGateMode::none && !(settings.skip_proof_wait && settings.skip_proof_wait())) {
    auto accepted = await_update_proof(controller, app, core, *mode, settings.proof_wait);
    if (!accepted) {
      // The mode is passed along so that the failed session still shows which kind of proof was
      // asked for.
      publish_failed(controller, app, core, *mode, awaiting_proof_percent, accepted.error());
      return;
    }
    proof = std::move(*accepted);
  }

  // Must come before the run: progress reports are ignored while the phase is awaiting proof, and
  // they raise the percent from the 22 set here.
  publish_update_session(controller, app,
                         cli_session(core, UpdateSessionPhase::updating, *mode, updating_percent, updating_cli_title,
                                     updating_detail));
  // The proof only gates the start: the run releases it unread.
  const CoreUpdateStatus run = settings.run_update(app, *updates, std::move(proof));
  // The session is read again because progress reports changed the controller's record during the
  // run, not anything held here.
  publish_update_session(controller, app, final_session(core, *mode, run, read_update_session(controller)));
}

// The caller must already hold the busy claim, which is given back here. The shared pointer taken
// by value keeps the controller alive until after the release.
void run_visible_core_update_worker(ApplicationHandle& app, std::shared_ptr<UpdateSessionController> controller,
                                    const CoreUpdateSessionSettings& settings) {
  // A destructor does the release so that it also happens when an exception leaves the session; a
  // claim left set would make later ones fail. On a normal end the final state is published first.
  struct BusyRelease {
    UpdateSessionController& controller;
    ~BusyRelease() { controller.release_busy(); }
  } release{*controller};
  run_core_update_session(app, *controller, settings);
}

void publish_desktop_install_session(ApplicationHandle& app) {
  const auto controller = get_update_session_controller_state(app);
  if (!controller) return;
  UpdateSessionState state = make_default_update_session();
  state.phase = UpdateSessionPhase::updating;
  // Any preference other than beta is shown as stable.
  state.channel =
      std::string(load_preferences_or_default(app).update_channel == beta_channel ? beta_channel : stable_channel);
  state.percent = desktop_install_percent;
  state.title = std::string(desktop_install_title);
  state.detail = std::string(desktop_install_detail);
  state.current_version = app.configuration().version;
  if (const auto desktop = get_desktop_update_controller_state(app)) {
    const DesktopUpdateStatus status = read_desktop_update_status(*desktop);
    // Outside the installing phase the latest version is left absent.
    if (status.phase == DesktopUpdatePhase::installing) state.latest_version = status.latest_version;
  }
  state.product = UpdateProduct::desktop;
  // Dropped like any other state while the abandoned mark is set. Nothing here clears it, so a
  // caller that wants this shown must claim or reopen the controller first.
  publish_update_session(*controller, app, std::move(state));
}

}  // namespace tavren
