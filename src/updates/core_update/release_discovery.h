#pragma once

// Which Core release of a channel is the newest this computer could install, from the release
// list of the project's repository and the package index's feed of the Core package. Every fetch
// runs the system's curl program by its absolute path with a fixed argument list, and only for
// the two feed addresses and the repository's release-asset downloads. Nothing downloaded is
// run or written anywhere: a manifest is handed back unread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_version.h"
#include "updates/core_update/release.h"
#include "updates/core_update/types.h"

namespace tavren {

// Byte caps of the fetches.
inline constexpr std::uint64_t release_feed_byte_cap = 8'388'608;
inline constexpr std::uint64_t release_manifest_byte_cap = 131'072;
inline constexpr std::string_view response_limit_detail = "response exceeded the configured limit";
// The longest one curl run may take: its own limit is 30 s per attempt with three retries one
// second apart; past this the run is ended with its process group.
inline constexpr std::chrono::seconds release_fetch_deadline{130};

// The four addresses, from the three hosts that are build settings.
struct ReleaseEndpoints {
  std::string release_list_url;         // <api>/repos/<owner>/<repository>/releases?per_page=100
  std::string package_feed_url;         // <index>/rss/project/orvel-tavren/releases.xml
  std::string package_page_prefix;      // <index>/project/orvel-tavren/
  std::string trusted_download_prefix;  // <download>/<owner>/<repository>/releases/download/

  bool operator==(const ReleaseEndpoints&) const = default;
};

// The endpoints below the three bases (trailing slashes dropped).
ReleaseEndpoints release_endpoints_from(std::string_view api_base, std::string_view download_base,
                                        std::string_view index_base);
// This build's endpoints. Test builds take ORVEL_TAVREN_DESKTOP_E2E_RELEASE_BASE, when set, as
// all three bases.
ReleaseEndpoints build_release_endpoints();

struct ReleaseDiscoverySettings {
  ReleaseEndpoints endpoints = build_release_endpoints();
  std::filesystem::path curl = "/usr/bin/curl";
  // The reviewed bundled Core, whose minor number releases must share; none: every minor of 3.
  std::optional<ReviewedCoreVersion> reviewed = get_reviewed_core_version();
  std::string target = std::string(managed_core_target);
  // No fetch runs past this moment (the whole check's bound); a fetch cut by it fails as kind 1.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// One element of the release list.
struct GitHubAsset {
  std::string name;
  std::string browser_download_url;
  std::uint64_t size = 0;

  bool operator==(const GitHubAsset&) const = default;
};

struct GitHubRelease {
  std::string tag_name;
  bool draft = false;
  bool prerelease = false;
  std::vector<GitHubAsset> assets;

  bool operator==(const GitHubRelease&) const = default;
};

// The release list's body read strictly: a JSON array of releases (each an object or an array in
// field order), nothing but white space after it; the reader's text otherwise.
std::expected<std::vector<GitHubRelease>, std::string> parse_release_list(std::string_view body);

struct CoreReleaseCandidate {
  std::string version_text;
  std::string tag;
  GitHubAsset executable;
  GitHubAsset manifest;
  std::optional<std::string> newer_listing;
  SemanticVersion version;

  bool operator==(const CoreReleaseCandidate&) const = default;
};

struct DiscoveredCoreRelease {
  CoreReleaseCandidate candidate;
  std::string manifest_bytes;
};

// The body, or kind 3 for an address that is none of the two feeds and does not begin with the
// trusted download prefix (curl is then never started), or kind 1 with the system's text, the
// summary of curl's standard error, or `response_limit_detail`. Standard output is read only to
// the cap plus one byte; past that curl is ended.
CoreUpdateResult<std::string> fetch_release_url(std::string_view address, std::uint64_t cap,
                                                const ReleaseDiscoverySettings& settings);

// The arguments after the program for one fetch, in order.
std::vector<std::string> release_fetch_arguments(std::string_view address, std::uint64_t cap,
                                                 const ReleaseEndpoints& endpoints);

bool is_channel_core_version(CoreChannel channel, const SemanticVersion& version);
bool matches_reviewed_minor(std::uint64_t minor, const std::optional<ReviewedCoreVersion>& reviewed);

struct ReleaseTagVersion {
  std::string text;
  SemanticVersion version;
};
std::optional<ReleaseTagVersion> parse_release_tag(const GitHubRelease& release, CoreChannel channel,
                                                   const std::optional<ReviewedCoreVersion>& reviewed);

std::string release_download_url(const ReleaseEndpoints& endpoints, std::string_view tag, std::string_view asset_name);
CoreUpdateResult<void> is_trusted_asset_url(const ReleaseEndpoints& endpoints, std::string_view tag,
                                            const GitHubAsset& asset);

// The package feed's versions of the channel, newest first, as synthesized candidates; none when
// the settings' deadline passes during the scan.
std::vector<CoreReleaseCandidate> package_candidates_from_feed(std::string_view feed, CoreChannel channel,
                                                               const ReleaseDiscoverySettings& settings);

std::optional<std::string> find_newer_listing(const std::vector<GitHubRelease>* releases,
                                              const std::vector<CoreReleaseCandidate>& package_candidates,
                                              CoreChannel channel, const SemanticVersion& threshold,
                                              const std::optional<ReviewedCoreVersion>& reviewed);

// The newest installable release of the channel with its newer listing and manifest, or kind 1
// (a feed could not be loaded) or kind 2 (no release carries the assets).
CoreUpdateResult<DiscoveredCoreRelease> discover_core_releases(CoreChannel channel,
                                                               const ReleaseDiscoverySettings& settings);

// A child's output on one line: UTF-8 (invalid sequences replaced), its first 32 words joined by
// single spaces.
std::string collapse_output_whitespace(std::string_view bytes);

}  // namespace tavren
