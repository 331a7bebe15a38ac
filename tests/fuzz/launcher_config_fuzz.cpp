// The launcher configuration that a coding agent's hook passes on the command line
// (parse_proxy_config) and its checks (is_accepted_proxy_config).
//
// Properties: a configuration that reads, written again in its object form and in its array
// form, reads as the same configuration; the checks give the same verdict on it; an accepted one
// has a time budget that gives an exchange time-out between 50 ms and 5 s.

#include <cmath>

#include "fuzz/fuzz_support.h"
#include "hook_proxy/daemon_endpoint.h"
#include "hook_proxy/launcher_config.h"

namespace {

using tavren::hook_proxy::ProxyConfig;

bool same_config(const ProxyConfig& first, const ProxyConfig& second) {
  return first.python_executable == second.python_executable && first.package_root == second.package_root &&
         first.tavren_home == second.tavren_home && first.cli_args == second.cli_args &&
         first.harness == second.harness && first.frozen_launcher == second.frozen_launcher &&
         std::signbit(first.timeout_seconds) == std::signbit(second.timeout_seconds) &&
         first.timeout_seconds == second.timeout_seconds;
}

nlohmann::json object_form(const ProxyConfig& config) {
  return {{"python_executable", config.python_executable}, {"package_root", config.package_root},
          {"tavren_home", config.tavren_home},             {"cli_args", config.cli_args},
          {"harness", config.harness},                     {"timeout_seconds", config.timeout_seconds},
          {"frozen_launcher", config.frozen_launcher}};
}

nlohmann::json array_form(const ProxyConfig& config) {
  return nlohmann::json::array({config.python_executable, config.package_root, config.tavren_home, config.cli_args,
                                config.harness, config.timeout_seconds, config.frozen_launcher});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavren;
  const auto config = hook_proxy::parse_proxy_config(fuzz::input_text(data, size));
  if (!config) return 0;
  const bool accepted = hook_proxy::is_accepted_proxy_config(*config);

  for (const auto& form : {object_form(*config), array_form(*config)}) {
    const std::string written = form.dump();
    const auto again = hook_proxy::parse_proxy_config(written);
    fuzz::check(again && same_config(*again, *config), "the configuration, written again, reads the same", written);
    fuzz::check(hook_proxy::is_accepted_proxy_config(*again) == accepted, "the checks judge it the same", written);
  }

  if (accepted) {
    const auto timeout = hook_proxy::exchange_timeout(config->timeout_seconds);
    fuzz::check(timeout >= std::chrono::milliseconds(50) && timeout <= std::chrono::seconds(5),
                "an accepted budget gives an exchange time-out between 50 ms and 5 s");
  }
  return 0;
}
