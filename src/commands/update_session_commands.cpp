/*
 * Drives the visible update session from the page's commands. Each runner reads its arguments,
 * calls the public function of the same purpose and turns the outcome into a reply or a rejection.
 * Beginning claims the controller's busy flag and hands the work to a detached worker, which may
 * then wait for a proof; submitting a proof takes the sender out of the controller and sends
 * through it. Dismissing and abandoning store a replacement state and emit it, so the controller
 * and the page agree.
 */
#include "commands/update_session_commands.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "app/dashboard_handoff.h"
#include "app/desktop_update_check.h"
#include "commands/command_result.h"
#include "core/application_handle.h"
#include "updates/update_session_run.h"

namespace tavren {
namespace {

constexpr std::string_view password_argument = "password";
constexpr std::string_view totp_code_argument = "totpCode";

// The phases in which a worker is expected to be running. Begin and dismiss both refuse on them,
// so a new running phase has to be added here as well.
bool is_busy_phase(UpdateSessionPhase phase) {
  return phase == UpdateSessionPhase::preparing || phase == UpdateSessionPhase::awaiting_proof ||
         phase == UpdateSessionPhase::updating;
}

// Copies the text into a SecretText before overwriting the source, then resets the optional so
// that the caller holds neither the text nor an empty leftover. An absent text stays absent, which
// differs from a given but empty one.
std::optional<SecretText> take_secret(std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  SecretText secret(*text);
  wipe_text(*text);
  text.reset();
  return secret;
}

// Overwrites a text argument in the call's own copy of the arguments.
void wipe_argument(nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return;
  const auto found = args.find(key);
  // The reference reaches the string inside the JSON value itself; a copy would be wiped while the
  // original stayed readable. Absent keys and values that are not strings are left alone.
  if (found != args.end() && found->is_string()) wipe_text(found->get_ref<std::string&>());
}

// Stores before emitting, so a page that reacts to the event by reading the session finds the new
// state.
void store_and_emit(ApplicationHandle& app, UpdateSessionController& sessions, const UpdateSessionState& state) {
  store_update_session(sessions, state);
  emit_update_session(app, state);
}

void answer_nothing_or_refusal(Responder& responder, const std::expected<void, std::string_view>& outcome) {
  if (outcome) {
    responder.resolve(nullptr);
  } else {
    responder.reject(outcome.error());
  }
}

void run_submit_update_proof(CommandCall& call) {
  ArgumentReader read(call);
  const auto sessions = read.controller(sessions_key);
  auto password = read.optional_text(password_argument);
  auto totp_code = read.optional_text(totp_code_argument);
  // Both arguments are wiped before the check of the read, so a call rejected for another argument
  // does not leave a password behind in its JSON.
  wipe_argument(call.args, password_argument);
  wipe_argument(call.args, totp_code_argument);
  if (!read.ok()) {
    // On this path desktop_submit_update_proof is not reached, and it is what normally wipes these
    // two copies.
    if (password) wipe_text(*password);
    if (totp_code) wipe_text(*totp_code);
    return;
  }
  answer_nothing_or_refusal(call.responder, desktop_submit_update_proof(*sessions, password, totp_code));
}

void run_begin_visible_core_update(CommandCall& call) {
  ArgumentReader read(call);
  if (!read.ok()) return;
  answer_nothing_or_refusal(call.responder, desktop_begin_visible_core_update(call.app));
}

void run_dismiss_update_session(CommandCall& call) {
  ArgumentReader read(call);
  const auto sessions = read.controller(sessions_key);
  if (!read.ok()) return;
  auto outcome = desktop_dismiss_update_session(call.app, *sessions);
  if (outcome) {
    respond_update_session(call.responder, std::move(*outcome));
  } else {
    call.responder.reject(outcome.error());
  }
}

void run_abandon_visible_update(CommandCall& call) {
  ArgumentReader read(call);
  const auto sessions = read.controller(sessions_key);
  if (!read.ok()) return;
  respond_update_session(call.responder, desktop_abandon_visible_update(call.app, *sessions));
}

constexpr CommandDefinition commands[] = {
    {"desktop_submit_update_proof", CommandMode::sync, ReplyKind::value, &run_submit_update_proof},
    {"desktop_begin_visible_core_update", CommandMode::sync, ReplyKind::value, &run_begin_visible_core_update},
    {"desktop_dismiss_update_session", CommandMode::sync, ReplyKind::value, &run_dismiss_update_session},
    {"desktop_abandon_visible_update", CommandMode::sync, ReplyKind::value, &run_abandon_visible_update},
};

}  // namespace

// The std::thread constructor reports a thread that cannot be started by throwing
// std::system_error; that becomes false so the caller can undo its claim. Once detached, the
// thread cannot be joined, so the body must own or outlast everything it uses.
bool start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::expected<void, std::string_view> desktop_submit_update_proof(UpdateSessionController& sessions,
                                                                  std::optional<std::string>& password,
                                                                  std::optional<std::string>& totp_code) {
  // Building the proof first empties the caller's strings on every path below, refusals included.
  UpdateProof proof{take_secret(password), take_secret(totp_code), std::chrono::steady_clock::now()};
  const ApprovalGateMode mode = read_update_session(sessions).proof_method;
  // Validation comes before the sender is taken: a proof of the wrong form is refused while the
  // session goes on waiting, and the user can submit again.
  if (const auto refusal = validate_update_proof(mode, proof)) return std::unexpected(*refusal);
  auto sender = sessions.take_proof_sender();
  if (!sender) return std::unexpected(no_proof_awaited_text);
  if (!sender->send(std::move(proof))) return std::unexpected(proof_no_longer_awaited_text);
  return {};
}

std::expected<void, std::string_view> desktop_begin_visible_core_update(ApplicationHandle& app,
                                                                        const DetachedThreadStarter& start_thread) {
  const auto sessions = get_update_session_controller_state(app);
  if (!sessions) return std::unexpected(core_update_start_failed_text);
  // Gives an early refusal from the stored phase. It does not reserve anything; the claim below is
  // what keeps two begins from both starting a worker.
  if (is_busy_phase(read_update_session(*sessions).phase)) return std::unexpected(core_update_already_running_text);
  // A session about the Desktop (its check or install failed) is tried again on the Desktop's road.
  const bool desktop = read_update_session(*sessions).product == UpdateProduct::desktop;
  if (!sessions->try_claim_busy()) return std::unexpected(core_update_already_running_text);
  restore_native_frontend(app);
  // The lambda holds app by reference, so app must outlive the worker, while sessions and the
  // chosen road are captured by value and survive this function's return.
  const bool started = start_thread([&app, sessions, desktop] {
    if (desktop) {
      run_visible_desktop_retry_worker(app, sessions);
    } else {
      run_visible_core_update_worker(app, sessions);
    }
  });
  if (!started) {
    // No worker exists to give the claim back, so it is released here; otherwise each later begin
    // would be refused as already running.
    sessions->release_busy();
    return std::unexpected(core_update_start_failed_text);
  }
  return {};
}

std::expected<UpdateSessionState, std::string_view> desktop_dismiss_update_session(ApplicationHandle& app,
                                                                                   UpdateSessionController& sessions) {
  if (is_busy_phase(read_update_session(sessions).phase)) return std::unexpected(core_update_still_running_text);
  UpdateSessionState idle = make_default_update_session();
  store_and_emit(app, sessions, idle);
  return idle;
}

UpdateSessionState desktop_abandon_visible_update(ApplicationHandle& app, UpdateSessionController& sessions) {
  // This copy is taken before anything is changed, and both the choice of phase and the fields of
  // the failed session below come from it.
  UpdateSessionState current = read_update_session(sessions);
  sessions.mark_abandoned();
  // A prompt that nobody sees any more must not take a proof: dropping the sender ends its wait
  // as closed, and the worker ends (its states dropped) and gives `busy` back.
  sessions.take_proof_sender();
  switch (current.phase) {
    case UpdateSessionPhase::updating: {
      UpdateSessionState idle = make_default_update_session();
      store_and_emit(app, sessions, idle);
      return idle;
    }
    case UpdateSessionPhase::preparing:
    case UpdateSessionPhase::awaiting_proof: {
      // The failed session keeps the channel, proof method, progress, versions and product of the
      // one left, so the screen can still show which update was given up and a retry still finds
      // its product.
      UpdateSessionState failed = make_failed_update_session(
          current.channel, current.proof_method, current.percent, current.current_version, current.latest_version,
          current.product, std::string(kept_current_version_text));
      store_and_emit(app, sessions, failed);
      return failed;
    }
    default:
      return current;
  }
}

std::span<const CommandDefinition> update_session_commands() { return commands; }

}  // namespace tavren
