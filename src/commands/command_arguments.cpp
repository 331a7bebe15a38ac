#include "commands/command_arguments.h"

#include <limits>

#include "app/navigation.h"
#include "app/shell_view.h"
#include "app/startup_warmup.h"
#include "commands/snapshot_cache.h"
#include "core/application_handle.h"
#include "core/core_live_status.h"
#include "updates/core_update/core_update_controller.h"
#include "updates/desktop_update/status.h"
#include "updates/update_session.h"

namespace tavren {
namespace {

constexpr std::string_view url_key = "url";
constexpr std::string_view view_key = "view";
constexpr std::string_view password_key = "password";
constexpr std::string_view totp_code_key = "totpCode";
constexpr std::string_view reason_key = "reason";
constexpr std::string_view status_key = "status";
constexpr std::string_view elapsed_ms_key = "elapsedMs";
constexpr std::string_view preferences_key = "preferences";

std::string invalid_argument_text(std::string_view key, std::string_view command, std::string_view reason) {
  std::string text = "Invalid argument `";
  text += key;
  text += "` of command `";
  text += command;
  text += "`: ";
  text += reason;
  text += '.';
  return text;
}

std::string missing_key_reason(std::string_view key) {
  return "the command is missing the required key `" + std::string(key) + "`";
}

std::string not_managed_text(std::string_view key, std::string_view command) {
  return "The controller `" + std::string(key) + "` of command `" + std::string(command) + "` is not managed.";
}

std::string_view json_kind_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::string:
      return "a text";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    case nlohmann::json::value_t::number_float:
      return "a number with a fraction or an exponent";
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>() < 0 ? "a negative number" : "a number";
    case nlohmann::json::value_t::number_unsigned:
      return "a number";
    default:
      return "an unknown value";
  }
}

std::string expected_reason(std::string_view expected, const nlohmann::json& found) {
  return "expected " + std::string(expected) + ", found " + std::string(json_kind_name(found));
}

std::optional<std::string>* text_slot(CommandArguments& arguments, std::string_view key) {
  if (key == url_key) return &arguments.url;
  if (key == view_key) return &arguments.view;
  if (key == password_key) return &arguments.password;
  if (key == totp_code_key) return &arguments.totp_code;
  if (key == reason_key) return &arguments.reason;
  if (key == status_key) return &arguments.status;
  return nullptr;
}

// Reads the declared arguments one by one; the first failure rejects the call.
class ArgumentReader {
 public:
  ArgumentReader(CommandCall& call, CommandArguments& arguments) : call_(call), arguments_(arguments) {}

  bool read(const DeclaredArgument& argument) {
    switch (argument.kind) {
      case ArgumentKind::controller:
        return read_controller(argument.key);
      case ArgumentKind::text:
      case ArgumentKind::optional_text:
        return read_text(argument.key, argument.kind == ArgumentKind::optional_text);
      case ArgumentKind::whole_number:
        return read_whole_number(argument.key);
      case ArgumentKind::preferences:
        return read_preferences(argument.key);
    }
    return fail(invalid_argument_text(argument.key, call_.command, "the argument has an unknown kind"));
  }

 private:
  // The value under the key, or null when the arguments are not an object or lack the key.
  const nlohmann::json* find(std::string_view key) const {
    if (!call_.args.is_object()) return nullptr;
    const auto found = call_.args.find(key);
    return found == call_.args.end() ? nullptr : &*found;
  }

  bool fail(std::string text) {
    call_.responder.reject(text);
    return false;
  }

  bool fail_missing(std::string_view key) {
    return fail(invalid_argument_text(key, call_.command, missing_key_reason(key)));
  }

  template <class Controller>
  bool resolve(std::shared_ptr<Controller>& slot, std::string_view key) {
    slot = call_.app.controllers().get<Controller>();
    if (!slot) return fail(not_managed_text(key, call_.command));
    return true;
  }

  bool read_controller(std::string_view key) {
    if (key == cache_key) return resolve(arguments_.cache, key);
    if (key == updates_key) return resolve(arguments_.updates, key);
    if (key == warmup_key) return resolve(arguments_.warmup, key);
    if (key == status_reader_key) return resolve(arguments_.status_reader, key);
    if (key == controller_key) return resolve(arguments_.controller, key);
    if (key == sessions_key) return resolve(arguments_.sessions, key);
    if (key == navigation_key) return resolve(arguments_.navigation, key);
    if (key == shell_key) return resolve(arguments_.shell, key);
    return fail(invalid_argument_text(key, call_.command, "the key names no controller"));
  }

  bool read_text(std::string_view key, bool optional) {
    auto* slot = text_slot(arguments_, key);
    if (slot == nullptr) return fail(invalid_argument_text(key, call_.command, "the key is not a text argument"));
    const auto* value = find(key);
    if (optional && (value == nullptr || value->is_null())) return true;
    if (value == nullptr) return fail_missing(key);
    if (!value->is_string()) return fail(invalid_argument_text(key, call_.command, expected_reason("a text", *value)));
    *slot = value->get<std::string>();
    return true;
  }

  bool read_whole_number(std::string_view key) {
    if (key != elapsed_ms_key) return fail(invalid_argument_text(key, call_.command, "the key is not a number argument"));
    const auto* value = find(key);
    if (value == nullptr) return fail_missing(key);
    const bool whole = value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0);
    if (!whole) {
      return fail(invalid_argument_text(key, call_.command, expected_reason("a non-negative whole number", *value)));
    }
    arguments_.elapsed_ms = value->get<std::uint64_t>();
    return true;
  }

  bool read_preferences(std::string_view key) {
    if (key != preferences_key) return fail(invalid_argument_text(key, call_.command, "the key is not a record argument"));
    const auto* value = find(key);
    if (value == nullptr) return fail_missing(key);
    if (!value->is_object()) return fail(invalid_argument_text(key, call_.command, expected_reason("an object", *value)));
    auto preferences = desktop_preferences_from_json(*value);
    if (!preferences) return fail(invalid_argument_text(key, call_.command, preferences.error()));
    arguments_.preferences = std::move(*preferences);
    return true;
  }

  CommandCall& call_;
  CommandArguments& arguments_;
};

}  // namespace

std::optional<CommandArguments> read_command_arguments(CommandCall& call, std::span<const DeclaredArgument> declared) {
  CommandArguments arguments;
  ArgumentReader reader(call, arguments);
  for (const auto& argument : declared) {
    if (!reader.read(argument)) return std::nullopt;
  }
  return arguments;
}

}  // namespace tavren
