/*
 * Builds the addresses the Desktop calls or opens, each as one base followed by a fixed path. The
 * base loses its trailing slashes and the paths start with one, so a single slash stands at the
 * join. Callers' values enter only as percent-encoded query values.
 */
#include "core/makers_web_service.h"

#include "base/url.h"
#include "platform/environment.h"

namespace tavren {
namespace {

// Base of the maker's web service; a build setting.
#ifndef TAVREN_SERVICE_BASE
#define TAVREN_SERVICE_BASE "https://tavren.orvel.example"
#endif

constexpr std::string_view update_feed_path = "/api/tavren/desktop/updater/latest.json?channel=";
constexpr std::string_view handoff_path = "/api/points/tavren-desktop-install/handoff";
constexpr std::string_view complete_path = "/api/points/tavren-desktop-install/complete";
constexpr std::string_view first_launch_path = "/api/tavren/desktop/first-launch";

#ifdef TAVREN_TEST_HOOKS
// Test builds: the loopback test service in place of the build setting.
constexpr std::string_view service_base_hook = "ORVEL_TAVREN_DESKTOP_E2E_SERVICE_BASE";
#endif

std::string service_url(std::string_view path) { return claim_service_base() + std::string(path); }

// "a//" becomes "a"; an empty text stays empty, since the loop then ends before pop_back.
std::string without_trailing_slashes(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  return base;
}

}  // namespace

std::string claim_service_base() {
#ifdef TAVREN_TEST_HOOKS
  // A variable that is set but empty falls through to the build setting.
  if (auto base = platform::environment_variable(service_base_hook); base && !base->empty()) {
    return without_trailing_slashes(std::move(*base));
  }
#endif
  // Trimmed once, on the first call that gets here; C++ makes this initialisation thread-safe, and
  // callers receive their own copy.
  static const std::string base = without_trailing_slashes(TAVREN_SERVICE_BASE);
  return base;
}

std::string desktop_update_feed_url(std::string_view channel) {
  return service_url(update_feed_path) + percent_encode_component(channel);
}

std::string install_claim_handoff_url(std::string_view callback, std::string_view token) {
  return service_url(handoff_path) + "?callback=" + percent_encode_component(callback) +
         "&token=" + percent_encode_component(token);
}

std::string install_claim_complete_url() { return service_url(complete_path); }

std::string first_launch_report_url() { return service_url(first_launch_path); }

}  // namespace tavren
