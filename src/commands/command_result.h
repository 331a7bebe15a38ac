#pragma once

// The small record with which most commands answer: whether the action succeeded, one sentence
// for the user and, where the command refreshed the Core's state, the new snapshot.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/desktop_snapshot.h"

namespace tavren {

class Responder;
struct DesktopUpdateStatus;
struct UpdateSessionState;

struct CommandResult {
  bool ok = false;
  std::string message;
  std::optional<DesktopSnapshot> snapshot;  // left out of the JSON when absent

  bool operator==(const CommandResult&) const = default;
};

CommandResult make_command_result(bool ok, std::string_view message);
CommandResult make_failed_command_result(std::string_view message);

// Compact JSON: "ok", "message", then "snapshot" only when present; or the JSON writer's error.
std::expected<std::string, std::string> serialize_command_result(CommandResult result);

// Answers with the serialized result, or rejects with the failure text (or with the writer's
// error when the result cannot be written).
void respond_command_result(Responder& responder, std::expected<CommandResult, std::string> outcome);
// Answers with JSON text written by a record's serializer, or rejects with the failure text.
void respond_serialized(Responder& responder, std::expected<std::string, std::string> outcome);
// Answers with the update session (its eleven keys), or rejects with the failure text.
void respond_update_session(Responder& responder, std::expected<UpdateSessionState, std::string> outcome);
// Answers with the Desktop update status (its seven keys), or rejects with the failure text.
void respond_desktop_update_status(Responder& responder, std::expected<DesktopUpdateStatus, std::string> outcome);

}  // namespace tavren
