#include "core/application_configuration.h"

#include <gtest/gtest.h>

#include "core/core_version.h"

namespace tavren {
namespace {

TEST(ApplicationConfiguration, CarriesTheFixedIdentityAndWindow) {
  const ApplicationConfiguration& configuration = application_configuration();
  EXPECT_EQ(configuration.product_name, "Orvel Tavren");
  EXPECT_EQ(configuration.identifier, "org.orvel.tavren.desktop");
  EXPECT_EQ(configuration.package_name, "orvel-tavren-desktop");
  EXPECT_EQ(configuration.description, "Native local-first lifecycle shell for Orvel Tavren");

  EXPECT_EQ(configuration.version, "3.0.96");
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

}  // namespace
}  // namespace tavren
