#pragma once

// The C library and the standard library only: the executable's entry uses this before it loads
// anything else.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>


namespace tavren::platform {

// Takes the request-signing secret out of this process's environment: the value of its first
// entry (as getenv reads it), with the bytes of every entry of that name wiped where the process
// started with them, and the entries removed. Call it before any thread or child starts.
inline std::optional<std::string> take_attestation_secret_from_environment() {
  constexpr std::string_view name = "ORVEL_TAVREN_DESKTOP_ATTESTATION_SECRET";
  std::optional<std::string> secret;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.size() <= name.size() || !text.starts_with(name) || text[name.size()] != '=') continue;
    char* value = *entry + name.size() + 1;
    if (!secret) secret.emplace(value);
    ::explicit_bzero(value, ::strlen(value));
  }
  ::unsetenv(std::string(name).c_str());
  return secret;
}

}  // namespace tavren::platform
