#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavren::platform {

struct EnvironmentVariable {
  std::string name;
  std::string value;
};

// The variable that carries the request-signing secret. No child process ever receives it.
inline constexpr std::string_view attestation_secret_variable = "ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET";

// The value of a variable of this process; a variable counts as set when it is present, even with
// an empty value.
std::optional<std::string> environment_variable(std::string_view name);

// The whole environment for a child process as "NAME=value" entries: this process's variables
// without the attestation secret, then each override in order, so that an override replaces a
// variable of the same name (in place) or is added at the end. Overrides with an empty name, or a
// name or value that cannot be expressed ("=" in the name, a NUL anywhere), are left out, and so
// is an override of the attestation secret.
std::vector<std::string> child_environment(std::span<const EnvironmentVariable> overrides = {});

}  // namespace tavren::platform
