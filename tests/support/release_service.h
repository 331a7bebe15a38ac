#pragma once

// A loopback Core release service for tests: the release list, the package feed and the
// release-asset downloads on one real HTTPS server with a test CA, which the curl program
// trusts through CURL_CA_BUNDLE for the life of the object.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_https_server.h"
#include "support/scoped_environment.h"
#include "support/test_certificate_authority.h"
#include "updates/core_update/release_discovery.h"

namespace tavren::testing {

inline constexpr std::string_view release_list_target = "/repos/orvel-labs/orvel-tavren/releases?per_page=100";
inline constexpr std::string_view package_feed_target = "/rss/project/orvel-tavren/releases.xml";
inline constexpr std::string_view download_target_prefix = "/orvel-labs/orvel-tavren/releases/download/";

// "orvel-tavren-core-<version>-<target>" and its manifest's name.
inline std::string core_asset_name(std::string_view version) {
  return "orvel-tavren-core-" + std::string(version) + "-" + std::string(managed_core_target);
}
inline std::string core_manifest_name(std::string_view version) { return core_asset_name(version) + ".json"; }

class ReleaseService {
 public:
  ReleaseService() : ca_(), server_(ca_.issue_server_certificate()), bundle_("CURL_CA_BUNDLE", ca_.certificate().string()) {}

  LoopbackHttpsServer& server() { return server_; }
  std::string base() const { return server_.https_base(); }
  ReleaseEndpoints endpoints() const { return release_endpoints_from(base(), base(), base()); }
  ReleaseDiscoverySettings settings(std::optional<ReviewedCoreVersion> reviewed = std::nullopt) const {
    ReleaseDiscoverySettings settings;
    settings.endpoints = endpoints();
    settings.reviewed = std::move(reviewed);
    return settings;
  }

  // An asset at the trusted address of the tag (the tag's "/" kept, or written "%2F").
  nlohmann::json asset(std::string_view tag, const std::string& name, bool encoded_tag = false) const {
    const std::string url = encoded_tag ? release_download_url(endpoints(), tag, name)
                                        : endpoints().trusted_download_prefix + std::string(tag) + "/" + name;
    return {{"name", name}, {"browser_download_url", url}, {"size", 1024}};
  }
  // A release of the version with both assets (or only the executable).
  nlohmann::json release(std::string_view tag, std::string_view version, bool prerelease = false,
                         bool with_manifest = true, bool encoded_tag = false) const {
    nlohmann::json assets = nlohmann::json::array({asset(tag, core_asset_name(version), encoded_tag)});
    if (with_manifest) assets.push_back(asset(tag, core_manifest_name(version), encoded_tag));
    return {{"tag_name", tag}, {"draft", false}, {"prerelease", prerelease}, {"assets", assets}};
  }

  void set_release_list(const nlohmann::json& releases) { server_.set_route(std::string(release_list_target), json_route(releases.dump())); }
  void set_release_list_text(std::string body) { server_.set_route(std::string(release_list_target), json_route(std::move(body))); }
  // A feed listing the versions as package page links.
  void set_feed(const std::vector<std::string>& versions) {
    std::string feed = "<?xml version=\"1.0\"?><rss><channel>";
    for (const auto& version : versions) {
      feed += "<item><link>" + base() + "/project/orvel-tavren/" + version + "/</link></item>";
    }
    feed += "</channel></rss>";
    set_feed_text(std::move(feed));
  }
  void set_feed_text(std::string body) {
    HttpsRoute route;
    route.body = std::move(body);
    route.headers = {{"Content-Type", "application/rss+xml"}};
    server_.set_route(std::string(package_feed_target), std::move(route));
  }
  // The manifest of the version under the tag (the tag as the address carries it: "%2F" for "/").
  void set_manifest(std::string_view address_tag, std::string_view version, std::string body = "{\"manifest\":true}") {
    server_.set_route(std::string(download_target_prefix) + std::string(address_tag) + "/" + core_manifest_name(version),
                      json_route(std::move(body)));
  }

  // The targets the server was asked for, in the order it read them.
  std::vector<std::string> targets() const {
    std::vector<std::string> targets;
    for (const auto& request : server_.requests()) targets.push_back(request.target);
    return targets;
  }

 private:
  static HttpsRoute json_route(std::string body) {
    HttpsRoute route;
    route.body = std::move(body);
    route.headers = {{"Content-Type", "application/json"}};
    return route;
  }

  TestCertificateAuthority ca_;
  LoopbackHttpsServer server_;
  ScopedVariable bundle_;
};

}  // namespace tavren::testing
