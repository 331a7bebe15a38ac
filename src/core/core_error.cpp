/*
 * Turns a Core failure into the two texts shown for it, a user sentence and a support code. Both
 * come from a switch over the error's kind, and only the sentence also uses the payload text.
 */
#include "core/core_error.h"

namespace tavren {
namespace {

// Spells out the support code that `core_error_support_code` gives for `command_failed`, so the
// two must change together.
constexpr std::string_view command_failed_detail_text =
    "Core could not complete the local action. Open diagnostics and use support code "
    "core_command_failed.";

}  // namespace

std::string core_error_message(const CoreError& error) {
  switch (error.kind) {
    case CoreErrorKind::not_found: return "Orvel Tavren Core was not found";
    case CoreErrorKind::invalid_executable:
      return "Orvel Tavren Core path is not a regular executable file";
    case CoreErrorKind::integrity_mismatch:
      return "The bundled Orvel Tavren Core failed local integrity verification";
    case CoreErrorKind::timeout: return "Orvel Tavren Core command timed out";
    case CoreErrorKind::output_too_large: return "Orvel Tavren Core output exceeded the Desktop limit";
    case CoreErrorKind::command_failed: return "Orvel Tavren Core command failed: " + error.text;
    case CoreErrorKind::invalid_json: return "Orvel Tavren Core returned invalid JSON: " + error.text;
    case CoreErrorKind::unsupported_contract:
      return "Orvel Tavren Core returned an unsupported contract";
    case CoreErrorKind::unsupported_version:
      // With the text "2.9.0" this reads "Orvel Tavren Core 2.9.0 is outside the supported Desktop
      // range Core 3.x, ...". The range is converted because a `std::string_view` is not simply
      // added to a `std::string`.
      return "Orvel Tavren Core " + error.text + " is outside the supported Desktop range " +
             std::string(supported_core_range_text);
  }
  // Reached only by a value that is no enumerator. Without a `default`, compilers can warn when a
  // new kind has no case.
  return {};
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view core_error_support_code(CoreErrorKind kind) {
  switch (kind) {
    case CoreErrorKind::not_found: return "core_not_found";
    case CoreErrorKind::invalid_executable: return "core_invalid_executable";
    case CoreErrorKind::integrity_mismatch: return "core_integrity_mismatch";
    case CoreErrorKind::timeout: return "core_timeout";
    case CoreErrorKind::output_too_large: return "core_output_too_large";
    case CoreErrorKind::command_failed: return "core_command_failed";
    case CoreErrorKind::invalid_json: return "core_invalid_json";
    case CoreErrorKind::unsupported_contract: return "core_unsupported_contract";
    case CoreErrorKind::unsupported_version: return "core_unsupported_version";
  }
  return {};
}

std::string core_command_failed_detail() { return std::string(command_failed_detail_text); }

}  // namespace tavren
