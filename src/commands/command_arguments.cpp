/*
 * Turns the JSON arguments of one command call into typed values and words the rejection when one
 * does not fit. Each typed read first checks the shared failure flag, then looks its key up,
 * checks the JSON type and converts the value. A failure sets the flag and answers through the
 * call's responder, so the body has to ask ok() after its reads and return without answering again
 * when a read has failed.
 */
#include "commands/command_arguments.h"

#include <limits>

namespace tavren {
namespace {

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
      // A signed integer can still hold a value of zero or more, so the sign is looked at here
      // rather than inferred from the type.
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

}  // namespace

const nlohmann::json* ArgumentReader::find(std::string_view key) const {
  // Arguments that are not an object, such as null or an array, are treated as having no keys: a
  // required read then reports its key as missing.
  if (!call_.args.is_object()) return nullptr;
  const auto found = call_.args.find(key);
  return found == call_.args.end() ? nullptr : &*found;
}

void ArgumentReader::reject(std::string_view key, std::string_view reason) {
  // Set along with the answer, this flag makes later reads return early, so a call with two bad
  // arguments is rejected for the first one alone.
  failed_ = true;
  call_.responder.reject(invalid_argument_text(key, call_.command, reason));
}

void ArgumentReader::reject_missing(std::string_view key) { reject(key, missing_key_reason(key)); }

void ArgumentReader::reject_not_managed(std::string_view key) {
  failed_ = true;
  call_.responder.reject(not_managed_text(key, call_.command));
}

std::optional<std::string> ArgumentReader::text(std::string_view key) {
  if (failed_) return std::nullopt;
  const auto* value = find(key);
  if (value == nullptr) {
    reject_missing(key);
    return std::nullopt;
  }
  if (!value->is_string()) {
    reject(key, expected_reason("a text", *value));
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::optional<std::string> ArgumentReader::optional_text(std::string_view key) {
  if (failed_) return std::nullopt;
  const auto* value = find(key);
  // None comes back here without a failure, while a wrong type gives none and a rejection; ok()
  // tells the two apart. The required text() instead refuses null with "expected a text, found
  // null".
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    reject(key, expected_reason("a text", *value));
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::optional<std::uint64_t> ArgumentReader::whole_number(std::string_view key) {
  if (failed_) return std::nullopt;
  const auto* value = find(key);
  if (value == nullptr) {
    reject_missing(key);
    return std::nullopt;
  }
  // The JSON library stores whole numbers as signed or unsigned, so both are accepted, the signed
  // ones from 0 up. The type decides, not the value: 5.0 and 1e3 are stored as floating point and
  // refused, as is a parsed literal too large for 64 bits.
  const bool whole = value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0);
  if (!whole) {
    reject(key, expected_reason("a non-negative whole number", *value));
    return std::nullopt;
  }
  return value->get<std::uint64_t>();
}

std::optional<DesktopPreferences> ArgumentReader::preferences(std::string_view key) {
  if (failed_) return std::nullopt;
  const auto* value = find(key);
  if (value == nullptr) {
    reject_missing(key);
    return std::nullopt;
  }
  if (!value->is_object()) {
    reject(key, expected_reason("an object", *value));
    return std::nullopt;
  }
  auto preferences = desktop_preferences_from_json(*value);
  if (!preferences) {
    // The preferences reader's own error becomes the reason, placed after the key and command
    // names like the other reasons.
    reject(key, preferences.error());
    return std::nullopt;
  }
  return std::move(*preferences);
}

bool ArgumentReader::ok() {
  // Failure is tested before the stop flag, so arguments_read stays false for a call whose
  // arguments were rejected.
  if (failed_) return false;
  if (call_.stop_after_arguments) {
    call_.arguments_read = true;
    return false;
  }
  return true;
}

}  // namespace tavren
