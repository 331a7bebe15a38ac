#include "core/application_configuration.h"

#include "core/makers_web_service.h"
#include "platform/environment.h"

namespace tavren {
namespace {

// The Desktop's version: the project's own, set once in the build.
#ifndef TAVREN_DESKTOP_VERSION
#define TAVREN_DESKTOP_VERSION "3.0.96"
#endif
// Minisign public key (base64 of the key file) that Desktop packages are verified with; a build setting.
#ifndef TAVREN_UPDATER_PUBLIC_KEY
#define TAVREN_UPDATER_PUBLIC_KEY ""
#endif

// The version marker (desktop_version_marker_prefix), kept in the library even though only
// make_configuration reads it.
[[gnu::used, gnu::retain]] constexpr char version_marker[] = "orvel-tavren-desktop-version=" TAVREN_DESKTOP_VERSION;
static_assert(std::string_view(version_marker).starts_with(desktop_version_marker_prefix));

#ifdef TAVREN_TEST_HOOKS
// Test builds: the public key of a key the end-to-end test makes, in place of the build setting.
constexpr std::string_view updater_public_key_hook = "ORVEL_TAVREN_DESKTOP_E2E_UPDATER_PUBLIC_KEY";
#endif

std::string updater_public_key() {
#ifdef TAVREN_TEST_HOOKS
  if (auto key = platform::environment_variable(updater_public_key_hook); key && !key->empty()) return std::move(*key);
#endif
  return TAVREN_UPDATER_PUBLIC_KEY;
}

ApplicationConfiguration make_configuration() {
  ApplicationConfiguration configuration;
  configuration.product_name = "Orvel Tavren";
  configuration.version = std::string(version_marker + desktop_version_marker_prefix.size());
  configuration.identifier = "org.orvel.tavren.desktop";
  configuration.description = "Native local-first lifecycle shell for Orvel Tavren";
  configuration.package_name = "orvel-tavren-desktop";
  configuration.main_window = WindowDefinition{
      .label = "main",
      .title = "Orvel Tavren",
      .page = "index.html",
      .width = 1180,
      .height = 790,
      .min_width = 760,
      .min_height = 580,
      .center = true,
      .create = false,
      .use_https_scheme = false,
  };
  configuration.updater = UpdaterSettings{
      .endpoint = desktop_update_feed_url("stable"),
      .public_key = updater_public_key(),
  };
  return configuration;
}

}  // namespace

const ApplicationConfiguration& application_configuration() {
  static const ApplicationConfiguration configuration = make_configuration();
  return configuration;
}

}  // namespace tavren
