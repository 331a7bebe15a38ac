/*
 * Builds command results, writes them as JSON text and passes outcomes to a responder. An outcome
 * holding a value is serialized and resolved, while one holding an error rejects with that text.
 * Command results go through a writer that can fail itself, so they take a second step that turns
 * a writer's error into a rejection too.
 */
#include "commands/command_result.h"

#include <nlohmann/json.hpp>

#include "commands/responder.h"
#include "updates/desktop_update/status.h"
#include "updates/update_session.h"

namespace tavren {
namespace {

// Room for a result without a snapshot.
constexpr std::size_t result_text_reserve = 128;

}  // namespace

CommandResult make_command_result(bool ok, std::string_view message) { return {ok, std::string(message), std::nullopt}; }

CommandResult make_failed_command_result(std::string_view message) { return make_command_result(false, message); }

std::expected<std::string, std::string> serialize_command_result(CommandResult result) {
  try {
    std::string text;
    text.reserve(result_text_reserve);
    // The object is put together by hand, which fixes the key order and lets the snapshot's
    // serialized text go in as it is. A failed result without a snapshot reads
    // {"ok":false,"message":"Busy"}.
    text += R"({"ok":)";
    text += result.ok ? "true" : "false";
    text += R"(,"message":)";
    // Like the snapshot writer: bytes that are not UTF-8 become replacement characters.
    text += nlohmann::json(std::move(result.message)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (result.snapshot) {
      text += R"(,"snapshot":)";
      text += serialize_desktop_snapshot(*result.snapshot);
    }
    text += '}';
    return text;
  } catch (const nlohmann::json::exception& error) {
    // A JSON exception from writing the message or the snapshot ends here as an error value, and
    // the partly built text is dropped.
    return std::unexpected(std::string(error.what()));
  }
}

void respond_command_result(Responder& responder, std::expected<CommandResult, std::string> outcome) {
  // This rejects only when there is no result at all. A result whose ok is false still resolves,
  // and the caller reads the failure from its fields.
  if (!outcome) {
    responder.reject(outcome.error());
    return;
  }
  respond_serialized(responder, serialize_command_result(std::move(*outcome)));
}

void respond_serialized(Responder& responder, std::expected<std::string, std::string> outcome) {
  if (outcome) {
    responder.resolve_serialized(std::move(*outcome));
  } else {
    responder.reject(outcome.error());
  }
}

void respond_update_session(Responder& responder, std::expected<UpdateSessionState, std::string> outcome) {
  if (!outcome) {
    responder.reject(outcome.error());
    return;
  }
  responder.resolve_serialized(serialize_update_session(*outcome));
}

void respond_desktop_update_status(Responder& responder, std::expected<DesktopUpdateStatus, std::string> outcome) {
  if (!outcome) {
    responder.reject(outcome.error());
    return;
  }
  responder.resolve_serialized(serialize_desktop_update_status(*outcome));
}

}  // namespace tavren
