#pragma once

// The update screen's commands on the visible Core update session: begin one, hand over the
// approval proof, dismiss a finished one, and leave one ("keep the current version"). All run on
// the main thread and only touch the UpdateSessionController and the worker they start.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/command_definition.h"
#include "updates/update_session.h"

namespace tavren {

class ApplicationHandle;

inline constexpr std::string_view core_update_already_running_text = "A Core update is already in progress.";
inline constexpr std::string_view core_update_still_running_text = "A Core update is still in progress.";
inline constexpr std::string_view core_update_start_failed_text = "Desktop could not start a Core update.";
inline constexpr std::string_view no_proof_awaited_text = "No Core update is waiting for approval proof.";
inline constexpr std::string_view proof_no_longer_awaited_text = "The update is no longer waiting for approval proof.";
inline constexpr std::string_view kept_current_version_text =
    "You chose to keep using the current version. Try the update again when you want it.";

// Starts the body on a detached thread; false when no thread could be started.
using DetachedThreadStarter = std::function<bool(std::function<void()> body)>;
bool start_detached_thread(std::function<void()> body);

// Hands the proof to the waiting session. The texts are moved into the proof and the given
// strings overwritten; nothing of them is logged or kept. None, or the refusal: the validation's
// sentence for the session's proof method, no_proof_awaited_text when no session waits,
// proof_no_longer_awaited_text when the waiting session has stopped listening.
std::expected<void, std::string_view> desktop_submit_update_proof(UpdateSessionController& sessions,
                                                                  std::optional<std::string>& password,
                                                                  std::optional<std::string>& totp_code);

// Claims `busy` and starts the session's worker; only once it has the claim does it bring the
// window back to the application's page, so a refused begin leaves the window where it was.
std::expected<void, std::string_view> desktop_begin_visible_core_update(
    ApplicationHandle& app, const DetachedThreadStarter& start_thread = start_detached_thread);

// Resets a session that is not running to idle (stored and emitted).
std::expected<UpdateSessionState, std::string_view> desktop_dismiss_update_session(ApplicationHandle& app,
                                                                                   UpdateSessionController& sessions);

// Marks the session abandoned and drops a waiting session's proof sender, so its prompt closes at
// once and no later proof starts an update nobody sees. Updating gives the idle session,
// preparing and awaiting proof the failed one; other phases answer the session unchanged.
UpdateSessionState desktop_abandon_visible_update(ApplicationHandle& app, UpdateSessionController& sessions);

// desktop_submit_update_proof, desktop_begin_visible_core_update, desktop_dismiss_update_session,
// desktop_abandon_visible_update.
std::span<const CommandDefinition> update_session_commands();

}  // namespace tavren
