#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tavren {

// The one failure type of the Core link. Kinds stand in this order wherever they are listed.
enum class CoreErrorKind {
  not_found,
  invalid_executable,
  integrity_mismatch,
  timeout,
  output_too_large,
  command_failed,       // carries a detail text
  invalid_json,         // carries a detail text
  unsupported_contract,
  unsupported_version,  // carries the version text
};

struct CoreError {
  CoreErrorKind kind;
  std::string text;  // detail or version text for the three kinds that carry one, else empty

  static CoreError not_found() { return {CoreErrorKind::not_found, {}}; }
  static CoreError invalid_executable() { return {CoreErrorKind::invalid_executable, {}}; }
  static CoreError integrity_mismatch() { return {CoreErrorKind::integrity_mismatch, {}}; }
  static CoreError timeout() { return {CoreErrorKind::timeout, {}}; }
  static CoreError output_too_large() { return {CoreErrorKind::output_too_large, {}}; }
  static CoreError command_failed(std::string detail) {
    return {CoreErrorKind::command_failed, std::move(detail)};
  }
  static CoreError invalid_json(std::string detail) {
    return {CoreErrorKind::invalid_json, std::move(detail)};
  }
  static CoreError unsupported_contract() { return {CoreErrorKind::unsupported_contract, {}}; }
  static CoreError unsupported_version(std::string version) {
    return {CoreErrorKind::unsupported_version, std::move(version)};
  }

  bool operator==(const CoreError&) const = default;
};

template <class T>
using CoreResult = std::expected<T, CoreError>;

// The user sentence, with the payload put in. No final full stop.
std::string core_error_message(const CoreError& error);
// The support code of the kind, e.g. "core_timeout".
std::string_view core_error_support_code(CoreErrorKind kind);
inline std::string_view core_error_support_code(const CoreError& error) {
  return core_error_support_code(error.kind);
}
// The common detail of a command that failed without a recognisable reason.
std::string core_command_failed_detail();

// The range of Core versions this Desktop supports, as shown to the user.
inline constexpr std::string_view supported_core_range_text =
    "Core 3.x, including alpha, beta, rc, dev, and post releases";

}  // namespace tavren
