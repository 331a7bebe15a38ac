#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavren::hook_proxy {

// The launcher configuration a coding agent's hook passes on the command line. Fields in the
// order of the array form.
struct ProxyConfig {
  std::string python_executable;
  std::string package_root;
  std::string tavren_home;
  std::vector<std::string> cli_args;
  std::string harness;
  double timeout_seconds = 0;
  bool frozen_launcher = false;
};

// The configuration text as an object with exactly the seven keys, or a seven-item array in
// field order; nothing for any other form or type.
std::optional<ProxyConfig> parse_proxy_config(std::string_view text);

// Every check of an accepted configuration, in order: frozen launcher, time budget, harness name,
// absolute paths, Core hook command line.
bool is_accepted_proxy_config(const ProxyConfig& config);

bool is_known_harness(std::string_view harness);
bool validate_cli_args(const ProxyConfig& config);

// Absolute by this platform's rules; the two rule sets are also available on their own.
bool is_absolute_path(std::string_view path);
bool is_absolute_posix_path(std::string_view path);
bool is_absolute_windows_path(std::string_view path);

}  // namespace tavren::hook_proxy
