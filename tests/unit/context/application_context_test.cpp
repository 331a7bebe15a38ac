/*
 * Builds the application context through its creation thread from the embedded asset table and
 * pins what it carries: window, package, security, packaging, access and updater settings. The
 * expected values are mostly literals, so a deliberate change of a built-in setting has to be
 * repeated here. A second test feeds texts to the package version parser, which accepts less than
 * full semantic versioning.
 */
#include "context/application_context.h"

#include <gtest/gtest.h>

#include "context/content_security_policy.h"

namespace tavren {
namespace {

TEST(ApplicationContext, CarriesTheBuiltInConfiguration) {
  auto context = run_context_creation_thread(AssetTable::embedded());
  // The ASSERT checks end the test before a null pointer is dereferenced; the EXPECT checks below
  // report and go on.
  ASSERT_NE(context, nullptr);
  ASSERT_NE(context->configuration, nullptr);
  const auto& window = context->configuration->main_window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Orvel Tavren");
  EXPECT_EQ(window.page, "index.html");
  EXPECT_EQ(window.width, 1180);
  EXPECT_EQ(window.height, 790);
  EXPECT_EQ(window.min_width, 760);
  EXPECT_EQ(window.min_height, 580);
  EXPECT_TRUE(window.center);
  EXPECT_EQ(context->package.name, "Orvel Tavren");
  EXPECT_EQ(context->package.version, (SemanticVersion{3, 0, 96}));
  EXPECT_EQ(context->package.description, "Native local-first lifecycle shell for Orvel Tavren");
  EXPECT_EQ(context->package.package_name, "orvel-tavren-desktop");
  EXPECT_EQ(context->security.content_security_policy, release_content_security_policy);
  EXPECT_TRUE(context->security.freeze_prototype);
  EXPECT_FALSE(context->security.asset_protocol_enabled);
  EXPECT_EQ(context->development.development_url, "http://localhost:1420/");
  EXPECT_EQ(context->packaging.external_binaries, std::vector<std::string>{"binaries/orvel-tavren"});
  EXPECT_EQ(context->packaging.icons.size(), 5u);
  EXPECT_EQ(context->access_rules.allowed.size(), 92u);
  // Addresses are compared: the context must refer to the very table it was given.
  EXPECT_EQ(context->assets, &AssetTable::embedded());
  EXPECT_EQ(context->default_window_icon.size(), 1024u);

  const auto& updater = context->plugin_settings.at("updater");
  EXPECT_EQ(updater.size(), 2u);
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  std::string endpoint = updater.at("endpoints").at(0).get<std::string>();
  // Scheme, path and channel are pinned, while the host is left open.
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/api/tavren/desktop/updater/latest.json?channel=stable")) << endpoint;
  EXPECT_TRUE(updater.at("pubkey").is_string());
}

TEST(ApplicationContext, PackageVersionsAreStrictSemanticVersions) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // Three numbers without leading zeros pass. "3.0.96-rc.1" is a valid semantic version but is
  // refused, because a package version takes no pre-release part.
  const Case cases[] = {{"3.0.96", true}, {"0.0.0", true},   {"3.0", false},     {"3.0.96.1", false},
                        {"03.0.1", false}, {"3.0.96-rc.1", false}, {"", false}, {"a.b.c", false},
                        {"3..1", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_package_version(c.text).has_value(), c.valid) << c.text;
}

}  // namespace
}  // namespace tavren
