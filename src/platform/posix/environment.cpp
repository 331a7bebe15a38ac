/*
 * Looks up single environment variables and builds the environment that a child process gets. The
 * child's list starts as a copy of this process's `environ`, then the overrides are laid over it
 * in their order. The attestation secret is held back at both points, so neither inheritance nor
 * an override can carry it into a child.
 */
#include "platform/environment.h"

#include <unistd.h>  // environ

#include <algorithm>
#include <cstdlib>

namespace tavren::platform {
namespace {

std::string_view entry_name(std::string_view entry) {
  auto equals = entry.find('=');
  return equals == std::string_view::npos ? entry : entry.substr(0, equals);
}

bool is_expressible(const EnvironmentVariable& variable) {
  // The length 2 is spelled out because the literal would otherwise end at its NUL and only '='
  // would be refused. A value may hold '=', since `entry_name` splits at the first one: "A=b=c"
  // names "A".
  return !variable.name.empty() && variable.name.find_first_of(std::string_view("=\0", 2)) == std::string::npos &&
         variable.value.find('\0') == std::string::npos;
}

}  // namespace

std::optional<std::string> environment_variable(std::string_view name) {
  // `getenv` needs a terminated string, which a view does not promise.
  const std::string key(name);
  if (const char* value = std::getenv(key.c_str())) return std::string(value);
  return std::nullopt;
}

std::vector<std::string> child_environment(std::span<const EnvironmentVariable> overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (entry_name(text) == attestation_secret_variable) continue;
    entries.emplace_back(text);
  }
  for (const auto& variable : overrides) {
    if (!is_expressible(variable) || variable.name == attestation_secret_variable) continue;
    std::string assignment = variable.name + "=" + variable.value;
    auto same_name = std::find_if(entries.begin(), entries.end(),
                                  [&](const std::string& entry) { return entry_name(entry) == variable.name; });
    if (same_name == entries.end()) {
      entries.push_back(std::move(assignment));
      continue;
    }
    *same_name = std::move(assignment);
    // A malformed environment may name a variable twice; the child must see only the new value.
    entries.erase(std::remove_if(std::next(same_name), entries.end(),
                                 [&](const std::string& entry) { return entry_name(entry) == variable.name; }),
                  entries.end());
  }
  return entries;
}

}  // namespace tavren::platform
