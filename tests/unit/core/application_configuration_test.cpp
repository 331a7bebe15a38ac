/*
 * Pins the fixed identity, window and updater feed of the application, and the addresses of the
 * web service it talks to. The address builders are compared with one shared base plus a literal
 * path, so a request that left that base would fail. The last test parses a built address again to
 * show that hand-off values stay inside their own parameters.
 */
#include "core/application_configuration.h"

#include <gtest/gtest.h>

#include "base/url.h"
#include "core/core_version.h"
#include "core/makers_web_service.h"

namespace tavren {
namespace {

TEST(ApplicationConfiguration, CarriesTheFixedIdentityAndWindow) {
  const ApplicationConfiguration& configuration = application_configuration();
  EXPECT_EQ(configuration.product_name, "Orvel Tavren");
  EXPECT_EQ(configuration.identifier, "org.orvel.tavren.desktop");
  EXPECT_EQ(configuration.package_name, "orvel-tavren-desktop");
  EXPECT_EQ(configuration.description, "Native local-first lifecycle shell for Orvel Tavren");

  EXPECT_EQ(configuration.version, "3.0.96");
  // The version is kept as text, so it is parsed here to show that it is well formed and a plain
  // release without pre-release or build part.
  const auto version = parse_semantic_version(configuration.version);
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->pre_release.empty());
  EXPECT_TRUE(version->build.empty());

  const WindowDefinition& window = configuration.main_window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Orvel Tavren");
  EXPECT_EQ(window.page, "index.html");
  EXPECT_FALSE(window.create);
  EXPECT_EQ(window.width, 1180);
  EXPECT_EQ(window.height, 790);
  EXPECT_EQ(window.min_width, 760);
  EXPECT_EQ(window.min_height, 580);
  EXPECT_TRUE(window.center);
  EXPECT_FALSE(window.use_https_scheme);
}

TEST(ApplicationConfiguration, UpdaterUsesTheStableFeedOverHttps) {
  const UpdaterSettings& updater = application_configuration().updater;
  EXPECT_TRUE(updater.endpoint.starts_with("https://")) << updater.endpoint;
  EXPECT_TRUE(updater.endpoint.ends_with("/api/tavren/desktop/updater/latest.json?channel=stable")) << updater.endpoint;
}

TEST(MakersWebService, EveryRequestGoesToTheOneHttpsBase) {
  const std::string& base = claim_service_base();
  ASSERT_TRUE(base.starts_with("https://")) << base;
  struct Case {
    std::string url, path;
  };
  const Case cases[] = {
      {desktop_update_feed_url("stable"), "/api/tavren/desktop/updater/latest.json?channel=stable"},
      {desktop_update_feed_url("beta"), "/api/tavren/desktop/updater/latest.json?channel=beta"},
      {install_claim_complete_url(), "/api/points/tavren-desktop-install/complete"},
      {first_launch_report_url(), "/api/tavren/desktop/first-launch"},
      {install_claim_handoff_url("http://127.0.0.1:43123/claim", "abc"),
       "/api/points/tavren-desktop-install/handoff?callback=http%3A%2F%2F127.0.0.1%3A43123%2Fclaim&token=abc"},
  };
  for (const auto& test : cases) EXPECT_EQ(test.url, base + test.path);
}

TEST(MakersWebService, HandOffValuesCannotAddOrChangeParameters) {
  // Both values carry characters that mean something in a URL: "?", "=" and "#" in the callback,
  // "&" and a trailing space in the token.
  const std::string url = install_claim_handoff_url("http://127.0.0.1:1/cb?x=1#f", "t&callback=https://elsewhere.example/ ");
  const auto parsed = parse_url(url);
  ASSERT_TRUE(parsed) << url;
  // Parsing and writing out again changes nothing, so no character was left for the parser to
  // encode.
  EXPECT_EQ(parsed->href(), url) << "already in its serialised form";
  // Two parameters remain: the token's "&" is now %26 and cannot start a second callback, and the
  // space is %20.
  EXPECT_EQ(parsed->search(),
            "?callback=http%3A%2F%2F127.0.0.1%3A1%2Fcb%3Fx%3D1%23f&token=t%26callback%3Dhttps%3A%2F%2Felsewhere.example%2F%20");
  // The callback's "#f" became %23f; unencoded, it would have cut off the token as a fragment.
  EXPECT_EQ(parsed->hash(), "");
}

}  // namespace
}  // namespace tavren
