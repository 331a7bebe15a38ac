/*
 * Checks how a Core release is found: reading the release list and the package feed, deciding
 * which addresses may be fetched, running curl under fixed limits, and choosing the newest release
 * whose manifest can be had. The discovery tests use the real curl against a loopback HTTPS
 * service, so the recorded requests show what was really sent. One fetch test swaps in a script
 * that logs its arguments instead. Answers have to be set on a service before the fetch, and
 * addresses built from one service are valid only for that one.
 */
#include "updates/core_update/release_discovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/release_service.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "update_test_files.h"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReleaseService;
using testing::core_asset_name;
using testing::core_manifest_name;

// The parse result is dereferenced directly, so text has to be a valid Core version.
ReviewedCoreVersion reviewed(std::string text) { return {text, *parse_core_version(text)}; }

// Folds success and failure into one string, so that a table case needs a single expected column.
// A release 3.0.190 with 3.0.191 seen but not installable reads "3.0.190 listing 3.0.191".
std::string result_text(const CoreUpdateResult<DiscoveredCoreRelease>& result) {
  if (!result) return "error " + core_update_error_message(result.error());
  return result->candidate.version_text + " listing " + result->candidate.newer_listing.value_or("none");
}

class ReleaseDiscoveryTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the request log starts empty and can be
  // counted exactly.
  ReleaseService service;
};

// Release list, feed and manifests on the loopback service, fetched by the real curl.
TEST_F(ReleaseDiscoveryTest, ChoosesTheNewestInstallableReleaseOfTheChannel) {
  struct Case {
    const char* label;
    CoreChannel channel;
    json releases;  // null: the list answers 404
    // Versions named by the package feed. They come without assets, so such a version can win only
    // if a manifest answers at the address worked out for it.
    std::vector<std::string> feed;
    // The only manifests that exist for the case. The tag is written as it appears in the address,
    // hence alpha%2Fv3.1.0a2 for the tag alpha/v3.1.0a2.
    std::vector<std::pair<std::string, std::string>> manifests;  // address tag, version
    // When set, limits the choice to its own major and minor: with 3.0.193 reviewed, 3.1.2 and
    // 3.1.3 lose to 3.0.190 although their manifests are there.
    std::optional<std::string> reviewed_version;
    std::string expected;
  };
  // A version is chosen only if its manifest can be fetched; a newer one without a manifest is
  // merely reported as a listing. In the first two cases 3.0.191 has no assets in the list:
  // without a manifest the answer is 3.0.190 listing 3.0.191, with one it is 3.0.191 itself. When
  // nothing can be installed, the error tells a list that failed to load from one that loaded
  // without usable assets.
  const std::vector<Case> cases = {
      {"a newer listing without its manifest stays a listing", CoreChannel::stable,
       json::array({service.release("v3.0.190", "3.0.190"), service.release("v3.0.191", "3.0.191", false, false)}),
       {"3.0.191", "3.0.190"}, {{"v3.0.190", "3.0.190"}}, std::nullopt, "3.0.190 listing 3.0.191"},
      {"a newer listing whose synthesized manifest is there is the answer", CoreChannel::stable,
       json::array({service.release("v3.0.190", "3.0.190"), service.release("v3.0.191", "3.0.191", false, false)}),
       {"3.0.191"}, {{"v3.0.190", "3.0.190"}, {"v3.0.191", "3.0.191"}}, std::nullopt, "3.0.191 listing none"},
      {"alpha tags carry their prefix and a '/' written either way", CoreChannel::alpha,
       json::array({service.release("alpha/v3.1.0a2", "3.1.0a2", true, true, true), service.release("v3.1.5", "3.1.5")}),
       {},
       {{"alpha%2Fv3.1.0a2", "3.1.0a2"}}, std::nullopt, "3.1.0a2 listing none"},
      {"stable ignores a release flagged as a pre-release", CoreChannel::stable,
       json::array({service.release("v3.0.190", "3.0.190"), service.release("v3.0.199", "3.0.199", true)}), {},
       {{"v3.0.190", "3.0.190"}, {"v3.0.199", "3.0.199"}}, std::nullopt, "3.0.190 listing none"},
      {"the reviewed minor filters out other minors", CoreChannel::stable,
       json::array({service.release("v3.0.190", "3.0.190"), service.release("v3.1.2", "3.1.2")}), {"3.1.3"},
       {{"v3.0.190", "3.0.190"}, {"v3.1.2", "3.1.2"}, {"v3.1.3", "3.1.3"}}, "3.0.193", "3.0.190 listing none"},
      {"without a reviewed version every minor of major 3 counts", CoreChannel::stable,
       json::array({service.release("v3.0.190", "3.0.190"), service.release("v3.1.2", "3.1.2"),
                    service.release("v4.0.0", "4.0.0")}),
       {}, {{"v3.0.190", "3.0.190"}, {"v3.1.2", "3.1.2"}, {"v4.0.0", "4.0.0"}}, std::nullopt, "3.1.2 listing none"},
      {"an untrusted address withdraws every complete release, the feed still counts", CoreChannel::stable,
       [&] {
         json untrusted = service.release("v3.0.192", "3.0.192");
         // One foreign asset address is enough to drop the sound 3.0.190 beside it too. The answer
         // falls back to 3.0.189 from the feed, while 3.0.192 is still reported as a newer
         // listing.
         untrusted["assets"][0]["browser_download_url"] = "https://elsewhere.example/orvel-tavren-core";
         return json::array({service.release("v3.0.190", "3.0.190"), untrusted});
       }(),
       {"3.0.189"}, {{"v3.0.190", "3.0.190"}, {"v3.0.189", "3.0.189"}}, std::nullopt, "3.0.189 listing 3.0.192"},
      {"the list fails and nothing is installable: the list's failure", CoreChannel::stable, nullptr, {"3.0.195"}, {},
       std::nullopt, "error The Core release feed could not be loaded: curl: (22) The requested URL returned error: 404"},
      {"the list loads and nothing is installable: no release carries the assets", CoreChannel::stable,
       json::array({service.release("v3.0.191", "3.0.191", false, false)}), {}, {}, std::nullopt,
       "error The Core release is missing required assets"},
      {"the best complete release's manifest fails: that failure", CoreChannel::stable,
       json::array({service.release("v3.0.190", "3.0.190")}), {}, {}, std::nullopt,
       "error The Core release feed could not be loaded: curl: (22) The requested URL returned error: 404"},
      {"no list, a package version whose manifest is there", CoreChannel::stable, nullptr, {"3.0.200", "3.0.201"},
       {{"v3.0.200", "3.0.200"}}, std::nullopt, "3.0.200 listing 3.0.201"},
  };
  for (const auto& test : cases) {
    // A service for each case, so that manifests and feeds of earlier cases cannot answer here.
    ReleaseService case_service;
    // The releases were built against `service`'s address: rebuild them for this case's server.
    std::string releases = test.releases.dump();
    for (std::size_t at = releases.find(service.base()); at != std::string::npos; at = releases.find(service.base(), at)) {
      releases.replace(at, service.base().size(), case_service.base());
    }
    // A null value would dump as the text "null", which is an answer; leaving the list unset is
    // what produces the 404.
    if (!test.releases.is_null()) case_service.set_release_list_text(releases);
    case_service.set_feed(test.feed);
    for (const auto& [tag, version] : test.manifests) case_service.set_manifest(tag, version);
    // Left empty, it admits each minor of major 3, but not 4.0.0.
    std::optional<ReviewedCoreVersion> review;
    if (test.reviewed_version) review = reviewed(*test.reviewed_version);
    const auto result = discover_core_releases(test.channel, case_service.settings(review));
    EXPECT_EQ(result_text(result), test.expected) << test.label;
  }
}

TEST_F(ReleaseDiscoveryTest, TheAnswerCarriesTheManifestUnreadAndTheFetchesTheirAcceptHeaders) {
  service.set_release_list(json::array({service.release("v3.0.190", "3.0.190")}));
  // With no versions in the feed, the list's release is the only candidate and exactly one
  // manifest is requested.
  service.set_feed({});
  // Discovery hands the bytes on without parsing them, so whoever receives manifest_bytes has to
  // validate them.
  service.set_manifest("v3.0.190", "3.0.190", "not even json");
  const auto result = discover_core_releases(CoreChannel::stable, service.settings());
  ASSERT_TRUE(result) << result_text(result);
  EXPECT_EQ(result->manifest_bytes, "not even json");
  EXPECT_EQ(result->candidate.tag, "v3.0.190");
  const auto requests = service.server().requests();
  // The requests come in a fixed order: release list, package feed, manifest. The count is
  // asserted since the entries are indexed below.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[1].target, testing::package_feed_target);
  EXPECT_EQ(requests[1].header("Accept"), "application/rss+xml, application/xml;q=0.9, */*;q=0.8");
  EXPECT_EQ(requests[2].header("User-Agent"), "orvel-tavren-desktop");
}

// Reading one byte past the cap is what tells a body of exactly the cap, which is accepted, from a
// longer one. The reader enforces this itself, because a chunked answer announces no size that
// could be refused beforehand.
TEST_F(ReleaseDiscoveryTest, ReadsAtMostTheCapPlusOneByte) {
  const auto settings = service.settings();
  const std::string list = settings.endpoints.release_list_url;
  struct Case {
    const char* label;
    std::uint64_t size;
    bool chunked;
    std::string expected;
  };
  const Case cases[] = {
      {"exactly the cap", release_feed_byte_cap, true, "ok"},
      {"one byte over, no announced size: cut by the reader", release_feed_byte_cap + 1, true,
       "The Core release feed could not be loaded: response exceeded the configured limit"},
      {"an announced size over the cap: curl refuses it", release_feed_byte_cap + 1, false,
       "The Core release feed could not be loaded: curl: (63) Maximum file size exceeded"},
  };
  for (const auto& test : cases) {
    testing::HttpsRoute route;
    route.generated_body_size = test.size;
    route.chunked = test.chunked;
    // The target is the same each time, so each case replaces the route of the one before.
    service.server().set_route(std::string(testing::release_list_target), route);
    const auto body = fetch_release_url(list, release_feed_byte_cap, settings);
    EXPECT_EQ(body ? std::string("ok") : core_update_error_message(body.error()), test.expected) << test.label;
    if (body) {
      // A body that is accepted must also be complete, not cut at the limit.
      EXPECT_EQ(body->size(), test.size) << test.label;
    }
  }
  // A stalled answer far past the cap: the reader stops curl as soon as it has cap + 1 bytes.
  testing::HttpsRoute huge;
  // 64 times 131072 is 8388608 bytes, which is exactly the feed cap. The fetch below would
  // therefore succeed under the feed cap and fails only because the manifest cap is the one
  // passed.
  huge.generated_body_size = 64 * release_manifest_byte_cap;
  huge.chunked = true;
  service.server().set_route("/orvel-labs/orvel-tavren/releases/download/v3.0.1/big", huge);
  const auto manifest =
      fetch_release_url(settings.endpoints.trusted_download_prefix + "v3.0.1/big", release_manifest_byte_cap, settings);
  ASSERT_FALSE(manifest);
  // Stopping curl early makes curl fail as well; the reported detail must still be the limit, not
  // that consequence.
  EXPECT_EQ(manifest.error().detail, response_limit_detail);
}

// Passing -q as the first argument keeps curl from reading its default configuration file. Without
// it the planted file would take effect.
TEST_F(ReleaseDiscoveryTest, TheUsersCurlConfigurationDoesNotChangeAFetch) {
  testing::TempDir home;
  const fs::path captured = home.path() / "captured";
  // Each setting would show up in its own way: output diverts the body into a file, header adds a
  // line to the request, and max-filesize = 1 makes the transfer fail.
  testing::write_file(home.path() / ".curlrc", "output = \"" + captured.string() +
                                                   "\"\nheader = \"X-From-Curlrc: yes\"\nmax-filesize = 1\n");
  // curl looks in CURL_HOME and XDG_CONFIG_HOME before HOME, which is why all three are controlled
  // here.
  testing::ScopedVariable home_variable("HOME", home.path().string());
  testing::ScopedVariable curl_home("CURL_HOME", nullptr);
  testing::ScopedVariable config_home("XDG_CONFIG_HOME", nullptr);
  const json releases = json::array({service.release("v3.0.190", "3.0.190")});
  service.set_release_list(releases);
  const auto settings = service.settings();

  const auto body = fetch_release_url(settings.endpoints.release_list_url, release_feed_byte_cap, settings);
  ASSERT_TRUE(body) << core_update_error_message(body.error());
  // Parsed without exceptions: a damaged body becomes a discarded value and fails the comparison
  // instead of throwing.
  EXPECT_EQ(json::parse(*body, nullptr, false), releases) << "the answer was not passed on";
  EXPECT_FALSE(fs::exists(captured)) << "curl wrote the answer where the user's configuration said";
  const auto requests = service.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-From-Curlrc"), std::nullopt);
}

// The plain HTTP addresses are the configured endpoints themselves, so the address check lets them
// pass and only curl's protocol arguments are left to refuse them.
TEST_F(ReleaseDiscoveryTest, PlainHttpIsRefusedByTheArgumentsThemselves) {
  testing::TestCertificateAuthority ca;
  testing::LoopbackHttpsOptions options;
  options.plain_http = true;
  testing::LoopbackHttpsServer both(ca.issue_server_certificate(), options);
  testing::HttpsRoute empty_list;
  // A valid empty list, so the fetch would succeed if plain HTTP were let through.
  empty_list.body = "[]";
  both.set_route(std::string(testing::release_list_target), empty_list);
  ReleaseDiscoverySettings settings;
  settings.endpoints = release_endpoints_from(both.http_base(), both.http_base(), both.http_base());
  const auto body = fetch_release_url(settings.endpoints.release_list_url, release_feed_byte_cap, settings);
  ASSERT_FALSE(body);
  // This kind, rather than untrusted_asset_url, shows that the address check passed and curl did
  // the refusing.
  EXPECT_EQ(body.error().kind, CoreUpdateErrorKind::release_feed_unavailable);
  EXPECT_NE(body.error().detail.find("http"), std::string::npos) << body.error().detail;
  // The refusal happens before connecting, so nothing was sent in the clear.
  EXPECT_EQ(both.http_connections(), 0);
}

// A curl of the test's own that writes its arguments to a file and answers with a canned body.
class RecordingCurl {
 public:
  // The script writes one argument to a line and overwrites the log on each run, so the log
  // describes the latest run only. The body is printed without a newline, which lets the caller
  // compare it exactly.
  RecordingCurl() {
    testing::write_file(script(), "#!/bin/sh\nfor argument in \"$@\"; do printf '%s\\n' \"$argument\"; done > '" +
                                      log().string() + "'\nprintf 'body'\n");
    // curl is started as a program, so the script needs its execute permission.
    fs::permissions(script(), fs::perms::owner_all);
  }
  fs::path script() const { return dir_ / "curl"; }
  fs::path log() const { return dir_ / "arguments.log"; }
  // Splits on newlines, so it gives back the original list only while no argument contains one.
  std::vector<std::string> arguments() const {
    std::vector<std::string> lines;
    std::istringstream stream(testing::read_file(log()));
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
  }

 private:
  // Holds both the script and its log, so the object has to outlive the fetches that use it.
  testing::TempDir dir_;
};

TEST(ReleaseFetchTest, RunsCurlWithTheFixedArgumentsAndOnlyForTrustedAddresses) {
  RecordingCurl curl;
  ReleaseDiscoverySettings settings;
  // The .test hosts are reserved names that need not resolve; the script never contacts them.
  settings.endpoints = release_endpoints_from("https://api.test", "https://dl.test", "https://index.test");
  settings.curl = curl.script();

  const auto body = fetch_release_url(settings.endpoints.package_feed_url, release_feed_byte_cap, settings);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "body");
  // The order is part of the contract: -q counts only in first place, and the address comes last.
  // The = in =https allows that protocol alone, both for the first request and for redirects. The
  // feed address brings the RSS Accept header and 8388608, the feed cap.
  EXPECT_EQ(curl.arguments(),
            (std::vector<std::string>{"-q", "--fail", "--silent", "--show-error", "--location", "--proto", "=https",
                                      "--proto-redir", "=https", "--tlsv1.2", "--retry", "3", "--retry-delay", "1",
                                      "--max-time", "30", "--max-filesize", "8388608", "--header",
                                      "Accept: application/rss+xml, application/xml;q=0.9, */*;q=0.8", "--user-agent",
                                      "orvel-tavren-desktop", "https://index.test/rss/project/orvel-tavren/releases.xml"}));
  ASSERT_TRUE(fetch_release_url(settings.endpoints.trusted_download_prefix + "v3.0.1/m.json", release_manifest_byte_cap,
                                settings));
  const auto manifest_arguments = curl.arguments();
  // The same layout of 23 entries, indexed from 0: 17 is the value of --max-filesize, 19 the
  // Accept header and 22 the address.
  ASSERT_EQ(manifest_arguments.size(), 23u);
  EXPECT_EQ(manifest_arguments[17], "131072");
  EXPECT_EQ(manifest_arguments[19], "Accept: application/vnd.github+json");
  EXPECT_EQ(manifest_arguments[22], "https://dl.test/orvel-labs/orvel-tavren/releases/download/v3.0.1/m.json");

  // Removes the log of the fetches above, so that its absence after the loop proves no curl was
  // started.
  fs::remove(curl.log());
  // Refused in turn: a foreign host, a releases address on the API host that is not a configured
  // endpoint, the download path over plain HTTP, a file address and an empty string.
  for (const std::string address :
       {"https://elsewhere.test/orvel-labs/orvel-tavren/releases/download/v3.0.1/m.json",
        "https://api.test/repos/orvel-labs/orvel-tavren/releases", "http://dl.test/orvel-labs/orvel-tavren/releases/download/x",
        "file:///etc/passwd", ""}) {
    const auto refused = fetch_release_url(address, release_manifest_byte_cap, settings);
    ASSERT_FALSE(refused) << address;
    EXPECT_EQ(refused.error().kind, CoreUpdateErrorKind::untrusted_asset_url) << address;
  }
  EXPECT_FALSE(fs::exists(curl.log())) << "curl was started for an address outside the allow-list";

  // A curl that cannot be started is reported as an unavailable feed with a reason, the same kind
  // as a failed transfer.
  settings.curl = "/nonexistent/curl";
  const auto missing = fetch_release_url(settings.endpoints.package_feed_url, release_feed_byte_cap, settings);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CoreUpdateErrorKind::release_feed_unavailable);
  EXPECT_FALSE(missing.error().detail.empty());
}

TEST(ReleaseRecordsTest, ReadsTheReleaseListStrictly) {
  // A release may be an object or an array by position: tag, draft, prerelease, assets, so the
  // second entry is a draft. Assets may be arrays too, as name, address, size. Unknown members and
  // trailing blanks are ignored.
  const auto list = parse_release_list(
      R"([{"tag_name":"v3.0.1","extra":{"a":[1]},"assets":[["n","u",5]]},["v3.0.2",true,false,[]]]  )");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].assets, (std::vector<GitHubAsset>{{"n", "u", 5}}));
  EXPECT_TRUE((*list)[1].draft);
  // One bad entry rejects the whole list. The inputs are an object at the top, a repeated key, a
  // missing tag, an asset without an address, a negative size, text after the list and a string in
  // place of a boolean.
  for (const std::string bad : {R"({"tag_name":"v3.0.1"})", R"([{"tag_name":"v1","tag_name":"v2"}])",
                                R"([{"draft":false}])", R"([{"tag_name":"v1","assets":[{"name":"n","size":1}]}])",
                                R"([{"tag_name":"v1","assets":[{"name":"n","browser_download_url":"u","size":-1}]}])",
                                R"([] x)", R"([{"tag_name":"v1","prerelease":"yes"}])"}) {
    EXPECT_FALSE(parse_release_list(bad)) << bad;
  }
}

TEST(ReleaseRecordsTest, ChannelTagAndFeedRules) {
  // The slash at the end of the first base must not be doubled when paths are appended.
  const auto endpoints = release_endpoints_from("https://a.test/", "https://d.test", "https://i.test");
  EXPECT_EQ(endpoints.package_page_prefix, "https://i.test/project/orvel-tavren/");
  // The slash inside an alpha tag is written as %2F, which keeps the tag a single path segment.
  EXPECT_EQ(release_download_url(endpoints, "alpha/v3.1.0a2", "x"),
            "https://d.test/orvel-labs/orvel-tavren/releases/download/alpha%2Fv3.1.0a2/x");
  const std::string download = "https://d.test/orvel-labs/orvel-tavren/releases/download/";
  // An asset address must equal the expected one for its tag and name. The tag's slash may be
  // plain or %2F, but lowercase %2f does not match.
  EXPECT_TRUE(is_trusted_asset_url(endpoints, "alpha/v3.1.0a2", {"x", download + "alpha/v3.1.0a2/x", 0}));
  EXPECT_TRUE(is_trusted_asset_url(endpoints, "alpha/v3.1.0a2", {"x", download + "alpha%2Fv3.1.0a2/x", 0}));
  EXPECT_FALSE(is_trusted_asset_url(endpoints, "alpha/v3.1.0a2", {"x", download + "alpha%2fv3.1.0a2/x", 0}));
  // The tag matches here, but the address ends in x while the asset is called y.
  EXPECT_FALSE(is_trusted_asset_url(endpoints, "v3.0.1", {"y", download + "v3.0.1/x", 0}));
  EXPECT_FALSE(is_trusted_asset_url(endpoints, "v3.0.1",
                                    {"x", "https://d.test/orvel-labs/orvel-tavren/releases/download/v3.0.1/../x", 0}));

  ReleaseDiscoverySettings settings;
  settings.endpoints = endpoints;
  settings.reviewed = std::nullopt;
  const std::string prefix = endpoints.package_page_prefix;
  // Each prefix starts a possible version. The one before <b> yields nothing, " 3.0.201 " is
  // trimmed, 3.0.200 appears twice but counts once, 3.0.202a1 is not stable, 2.9.0 has another
  // major, and 3.0.199 ends at the question mark. What remains is sorted newest first.
  const std::string feed = "<a href=\"" + prefix + "3.0.200/\">x</a>" + prefix + "<b>" + prefix + " 3.0.201 <" + prefix +
                           "3.0.200\"" + prefix + "3.0.202a1/" + prefix + "2.9.0/" + prefix + "3.0.199?x";
  std::vector<std::string> versions;
  for (const auto& candidate : package_candidates_from_feed(feed, CoreChannel::stable, settings)) {
    versions.push_back(candidate.version_text);
    // The feed gives no file size, so zero stands for unknown.
    EXPECT_EQ(candidate.executable.size, 0u);
    EXPECT_EQ(candidate.tag, "v" + candidate.version_text);
  }
  EXPECT_EQ(versions, (std::vector<std::string>{"3.0.201", "3.0.200", "3.0.199"}));
  // A single byte that is not valid UTF-8 discards the whole feed, even though 3.0.1 in front of
  // it is well formed.
  EXPECT_TRUE(package_candidates_from_feed(prefix + "3.0.1/\xff", CoreChannel::stable, settings).empty());

  // Runs of blanks, tabs and newlines become one space, the ends are trimmed, and the invalid byte
  // turns into U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(collapse_output_whitespace(" a\n\tb\xff  c "), "a b\xEF\xBF\xBD c");
  std::string many;
  // Forty words, w0 to w39, of which the first 32 are kept: w31 is the last to survive and w32 the
  // first to go.
  for (int index = 0; index < 40; ++index) many += "w" + std::to_string(index) + " ";
  EXPECT_EQ(collapse_output_whitespace(many).find("w32"), std::string::npos);
  EXPECT_NE(collapse_output_whitespace(many).find("w31"), std::string::npos);
  EXPECT_EQ(collapse_output_whitespace("  \n "), "");
}

}  // namespace
}  // namespace tavren
