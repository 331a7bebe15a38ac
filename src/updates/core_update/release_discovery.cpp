/*
 * Finds the Core release to offer on a channel and returns it with the text of its manifest.
 * discover_core_releases fetches the release list and the package feed through curl, turns both
 * into candidates with parsed versions, and then tries manifests in a fixed order until one can be
 * fetched. Every fetch goes through fetch_release_url, which checks the address against the
 * endpoints before it starts a process and applies the shared deadline. Versions from either
 * source pass the same channel and reviewed-minor tests. Candidates known only by version get
 * names and addresses built here, so a successful manifest fetch is what shows that they exist.
 */
#include "updates/core_update/release_discovery.h"

#include <algorithm>
#include <array>
#include <exception>
#include <span>
#include <system_error>

#include "base/unicode_text.h"
#include "base/utf8.h"
#include "core/strict_json.h"
#include "platform/environment.h"
#include "platform/process.h"

// The three hosts of release discovery; build settings.
#ifndef TAVREN_CORE_RELEASE_API_BASE
#define TAVREN_CORE_RELEASE_API_BASE "https://api.github.com"
#endif
#ifndef TAVREN_CORE_RELEASE_DOWNLOAD_BASE
#define TAVREN_CORE_RELEASE_DOWNLOAD_BASE "https://github.com"
#endif
#ifndef TAVREN_CORE_PACKAGE_INDEX_BASE
#define TAVREN_CORE_PACKAGE_INDEX_BASE "https://pypi.org"
#endif

namespace tavren {
namespace strict_json {

// All three members are required, because the asset lookup compares the name and the trust check
// compares the address.
template <>
struct RecordTraits<GitHubAsset> {
  static constexpr std::string_view name = "GitHubAsset";
  static constexpr bool accepts_array_form = true;
  static std::span<const Field<GitHubAsset>> fields() {
    // The table is static because the returned span only points at it and must stay valid after
    // the call.
    static constexpr Field<GitHubAsset> fields[] = {
        field<&GitHubAsset::name>("name", Absent::required),
        field<&GitHubAsset::browser_download_url>("browser_download_url", Absent::required),
        field<&GitHubAsset::size>("size", Absent::required),
    };
    return fields;
  }
};

// Only the tag is required. A release that lists no assets can still be read, and newer_candidates
// then treats it as listed but not complete.
template <>
struct RecordTraits<GitHubRelease> {
  static constexpr std::string_view name = "GitHubRelease";
  static constexpr bool accepts_array_form = true;
  static std::span<const Field<GitHubRelease>> fields() {
    static constexpr Field<GitHubRelease> fields[] = {
        field<&GitHubRelease::tag_name>("tag_name", Absent::required),
        field<&GitHubRelease::draft>("draft", Absent::defaulted),
        field<&GitHubRelease::prerelease>("prerelease", Absent::defaulted),
        field<&GitHubRelease::assets>("assets", Absent::defaulted),
    };
    return fields;
  }
};

}  // namespace strict_json

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view repository_path = "/orvel-labs/orvel-tavren";
// Discovery fetches this address once and follows no further pages, so at most 100 releases are
// considered.
constexpr std::string_view release_list_path = "/releases?per_page=100";
constexpr std::string_view package_feed_path = "/rss/project/orvel-tavren/releases.xml";
constexpr std::string_view package_page_path = "/project/orvel-tavren/";
constexpr std::string_view download_path = "/releases/download/";
constexpr std::string_view stable_tag_prefix = "v";
constexpr std::string_view alpha_tag_prefix = "alpha/v";
constexpr std::string_view executable_asset_prefix = "orvel-tavren-core-";
constexpr std::string_view manifest_suffix = ".json";
constexpr std::string_view feed_accept = "Accept: application/rss+xml, application/xml;q=0.9, */*;q=0.8";
constexpr std::string_view release_accept = "Accept: application/vnd.github+json";
constexpr std::string_view user_agent = "orvel-tavren-desktop";
constexpr std::string_view check_time_limit_detail = "the Core release check passed its time limit";
constexpr std::string_view curl_unreadable_detail = "the output of curl could not be read";
constexpr std::size_t summary_word_limit = 32;
// Enough of curl's standard error for its summary; the rest is drained, not kept.
constexpr std::size_t error_keep_bytes = 16384;
constexpr auto poll_interval = 15ms;

#ifdef TAVREN_TEST_HOOKS
constexpr std::string_view release_base_hook = "ORVEL_TAVREN_DESKTOP_E2E_RELEASE_BASE";
#endif

// The paths appended to a base start with a slash, so "base//" has to become "base". A doubled
// slash would also make the exact address comparisons in is_trusted_asset_url fail.
std::string without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

std::string_view tag_prefix(CoreChannel channel) {
  return channel == CoreChannel::alpha ? alpha_tag_prefix : stable_tag_prefix;
}

CoreUpdateError feed_error(std::string detail) {
  return CoreUpdateError::with_detail(CoreUpdateErrorKind::release_feed_unavailable, std::move(detail));
}

// The list and the feed must match exactly, while assets and manifests need only lie below the
// download prefix. This judges the address given to curl, not the places it is redirected to.
bool is_allowed_address(std::string_view address, const ReleaseEndpoints& endpoints) {
  return address == endpoints.release_list_url || address == endpoints.package_feed_url ||
         address.starts_with(endpoints.trusted_download_prefix);
}

// Standard output to the cap plus one byte, standard error to its keep bound.
class FetchCollector {
 public:
  // The cap must be below the largest 64-bit value, since cap_ + 1 would otherwise wrap to zero
  // and nothing would be kept.
  explicit FetchCollector(std::uint64_t cap) : cap_(cap) {}
  void add(platform::ChildStream stream, std::span<const char> bytes) {
    if (stream == platform::ChildStream::error) {
      const std::size_t room = error_keep_bytes - std::min(error_keep_bytes, error_.size());
      error_.append(bytes.data(), std::min(room, bytes.size()));
      return;
    }
    // The one byte beyond the cap is what lets over_cap tell a full body from one that is too
    // long. With a cap of 10 and 25 bytes arriving, 11 are kept and over_cap is true; with exactly
    // 10 bytes it stays false.
    const std::uint64_t room = cap_ + 1 - std::min<std::uint64_t>(cap_ + 1, output_.size());
    output_.append(bytes.data(), static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size())));
  }
  bool over_cap() const { return output_.size() > cap_; }
  std::string& output() { return output_; }
  const std::string& error() const { return error_; }

 private:
  std::uint64_t cap_;
  std::string output_;
  std::string error_;
};

// Polls the child until it has exited and its streams are closed, or until a read error, the cap
// or the deadline ends the fetch. Those three endings terminate the child's process group before
// returning, so that curl does not go on running after its result has been given up.
CoreUpdateResult<std::string> collect_fetch(platform::ChildProcess& child, std::uint64_t cap,
                                            Clock::time_point deadline) {
  FetchCollector collector(cap);
  std::array<char, 16384> buffer;
  const auto sink = [&collector](platform::ChildStream stream, std::span<const char> bytes) {
    collector.add(stream, bytes);
  };
  while (true) {
    const auto left = deadline - Clock::now();
    // The wait is at most 15 ms, so exit, cap and deadline are looked at regularly even when curl
    // is silent. Once the deadline has passed, the remaining time is negative and the clamp makes
    // it zero.
    auto streams = child.read_output(buffer, sink, std::clamp<Clock::duration>(left, 0ns, poll_interval));
    auto exited = child.wait_for_exit(0ns);
    if (!streams || !exited) {
      child.terminate_group();
      return std::unexpected(feed_error(std::string(curl_unreadable_detail)));
    }
    if (collector.over_cap()) {
      // Read no further than the cap: a body that announced no size is cut here, not by curl.
      child.terminate_group();
      return std::unexpected(feed_error(std::string(response_limit_detail)));
    }
    // Both conditions are needed: after the exit, a pipe can still hold unread output, and closed
    // pipes alone give no exit code. The cap was checked above, so a body that is too long is
    // refused even when curl ended with success.
    if (*exited && !streams->any_open()) {
      if (**exited != 0) return std::unexpected(feed_error(collapse_output_whitespace(collector.error())));
      return std::move(collector.output());
    }
    // This check comes last in the round, so a child that finished in the same round still
    // delivers its result after the deadline.
    if (Clock::now() >= deadline) {
      child.terminate_group();
      return std::unexpected(feed_error(std::string(check_time_limit_detail)));
    }
  }
}

// The dot matters: "alpha" and "alpha.2" pass, while "alphabet" does not.
bool has_alpha_pre_release(const SemanticVersion& version) {
  return version.pre_release == "alpha" || version.pre_release.starts_with("alpha.");
}

// For version 3.2.1 the result is "orvel-tavren-core-3.2.1-" followed by the target. The manifest
// of that executable has the same name with ".json" added, a rule that the callers apply
// themselves.
std::string executable_asset_name(std::string_view version_text, std::string_view target) {
  return std::string(executable_asset_prefix) + std::string(version_text) + "-" + std::string(target);
}

// The name must match exactly, and the first match wins. The pointer refers into the release's own
// asset list, so it is valid only while that list is unchanged.
const GitHubAsset* find_asset(const GitHubRelease& release, std::string_view name) {
  for (const auto& asset : release.assets) {
    if (asset.name == name) return &asset;
  }
  return nullptr;
}

// Builds a candidate from a version alone. On the alpha channel, "3.2.0-alpha.1" gives the tag
// "alpha/v3.2.0-alpha.1" and two addresses below the trusted download prefix, which
// fetch_release_url therefore accepts. The sizes are 0 because no listing supplied them, so 0 here
// means unknown rather than empty.
CoreReleaseCandidate synthesized_candidate(std::string version_text, SemanticVersion version, CoreChannel channel,
                                           const ReleaseDiscoverySettings& settings) {
  CoreReleaseCandidate candidate;
  candidate.tag = std::string(tag_prefix(channel)) + version_text;
  const std::string executable = executable_asset_name(version_text, settings.target);
  const std::string manifest = executable + std::string(manifest_suffix);
  candidate.executable = {executable, release_download_url(settings.endpoints, candidate.tag, executable), 0};
  candidate.manifest = {manifest, release_download_url(settings.endpoints, candidate.tag, manifest), 0};
  // The text is moved only now, because the tag and both asset names above are built from it.
  candidate.version_text = std::move(version_text);
  candidate.version = std::move(version);
  return candidate;
}

// The sort is stable, so candidates whose versions compare equal keep the order in which they were
// found. In newer_candidates that puts those from the release list ahead of those from the package
// feed.
void sort_newest_first(std::vector<CoreReleaseCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const CoreReleaseCandidate& a, const CoreReleaseCandidate& b) { return a.version > b.version; });
}

// Step 2: the releases that carry both assets at trusted addresses. One untrusted address
// withdraws them all.
std::vector<CoreReleaseCandidate> complete_candidates(const std::vector<GitHubRelease>& releases, CoreChannel channel,
                                                      const ReleaseDiscoverySettings& settings) {
  std::vector<CoreReleaseCandidate> complete;
  for (const auto& release : releases) {
    auto tag = parse_release_tag(release, channel, settings.reviewed);
    if (!tag) continue;
    const std::string executable_name = executable_asset_name(tag->text, settings.target);
    const GitHubAsset* executable = find_asset(release, executable_name);
    const GitHubAsset* manifest = find_asset(release, executable_name + std::string(manifest_suffix));
    if (executable == nullptr || manifest == nullptr) continue;
    if (!is_trusted_asset_url(settings.endpoints, release.tag_name, *executable) ||
        !is_trusted_asset_url(settings.endpoints, release.tag_name, *manifest)) {
      // This also drops the candidates already gathered. The caller then has no best release and
      // continues with listings and package versions, whose addresses are built here rather than
      // taken from the list.
      return {};
    }
    // The empty optional is the newer listing, which discover_core_releases fills in only for the
    // candidate it returns.
    complete.push_back({std::move(tag->text), release.tag_name, *executable, *manifest, std::nullopt,
                        std::move(tag->version)});
  }
  return complete;
}

// Returns null for an empty list. Otherwise the pointer refers into the given vector, which must
// outlive it and stay unchanged.
const CoreReleaseCandidate* best_of(const std::vector<CoreReleaseCandidate>& candidates) {
  const CoreReleaseCandidate* best = nullptr;
  for (const auto& candidate : candidates) {
    if (best == nullptr || candidate.version >= best->version) best = &candidate;  // the last of equals wins
  }
  return best;
}

bool contains_version_text(const std::vector<CoreReleaseCandidate>& candidates, std::string_view text) {
  return std::any_of(candidates.begin(), candidates.end(),
                     [text](const CoreReleaseCandidate& candidate) { return candidate.version_text == text; });
}

// Step 4: listed versions above the best complete one that are not complete releases.
std::vector<CoreReleaseCandidate> newer_candidates(const std::vector<GitHubRelease>* releases,
                                                   const std::vector<CoreReleaseCandidate>& packages,
                                                   const CoreReleaseCandidate* best, CoreChannel channel,
                                                   const ReleaseDiscoverySettings& settings) {
  // Without a complete release there is nothing to compare with, so every version counts as newer.
  const auto is_newer = [best](const SemanticVersion& version) { return best == nullptr || version > best->version; };
  std::vector<CoreReleaseCandidate> newer;
  if (releases != nullptr) {
    for (const auto& release : *releases) {
      auto tag = parse_release_tag(release, channel, settings.reviewed);
      if (!tag || !is_newer(tag->version)) continue;
      const std::string executable_name = executable_asset_name(tag->text, settings.target);
      // A release that carries both assets was already judged by complete_candidates. Only those
      // that lack one or both are kept here, with built addresses, in case the manifest can be
      // fetched all the same.
      if (find_asset(release, executable_name) != nullptr &&
          find_asset(release, executable_name + std::string(manifest_suffix)) != nullptr) {
        continue;
      }
      newer.push_back(synthesized_candidate(std::move(tag->text), std::move(tag->version), channel, settings));
    }
  }
  for (const auto& package : packages) {
    // The release list was read first, so a version found in both sources appears once, as the
    // entry made from its tag.
    if (is_newer(package.version) && !contains_version_text(newer, package.version_text)) newer.push_back(package);
  }
  sort_newest_first(newer);
  return newer;
}

}  // namespace

ReleaseEndpoints release_endpoints_from(std::string_view api_base, std::string_view download_base,
                                        std::string_view index_base) {
  const std::string api = without_trailing_slashes(api_base);
  const std::string download = without_trailing_slashes(download_base);
  const std::string index = without_trailing_slashes(index_base);
  return {api + "/repos" + std::string(repository_path) + std::string(release_list_path),
          index + std::string(package_feed_path), index + std::string(package_page_path),
          download + std::string(repository_path) + std::string(download_path)};
}

// With the test hooks compiled in, one base from the environment replaces all three hosts. An
// unset or empty variable leaves the build settings in force.
ReleaseEndpoints build_release_endpoints() {
#ifdef TAVREN_TEST_HOOKS
  if (auto base = platform::environment_variable(release_base_hook); base && !base->empty()) {
    return release_endpoints_from(*base, *base, *base);
  }
#endif
  return release_endpoints_from(TAVREN_CORE_RELEASE_API_BASE, TAVREN_CORE_RELEASE_DOWNLOAD_BASE,
                                TAVREN_CORE_PACKAGE_INDEX_BASE);
}

// The frame holds a reference to the local list and fills it while the document is read, so the
// list has to exist before read_document starts. On failure nothing read so far is returned, only
// the reader's message, which discover_core_releases turns into a feed error.
std::expected<std::vector<GitHubRelease>, std::string> parse_release_list(std::string_view body) {
  class ListRoot final : public strict_json::Frame {
   public:
    explicit ListRoot(std::vector<GitHubRelease>& list) : list_(list) {}
    bool on_value(strict_json::Reader& reader, strict_json::Value& value) override {
      return strict_json::read_value(reader, list_, value);
    }
    bool on_end(strict_json::Reader&) override { return true; }

   private:
    std::vector<GitHubRelease>& list_;
  };
  std::vector<GitHubRelease> list;
  auto read = strict_json::read_document(body, std::make_unique<ListRoot>(list));
  if (!read) return std::unexpected(read.error().message());
  return list;
}

// Redirects are followed, but both protocol options limit the first request and each redirect to
// HTTPS. The 30 s limit starts anew with each retry, and there can be three, so the bound on the
// whole fetch is the deadline in collect_fetch and not this option.
std::vector<std::string> release_fetch_arguments(std::string_view address, std::uint64_t cap,
                                                 const ReleaseEndpoints& endpoints) {
  // Every address other than the feed, manifests included, is asked for with the release list's
  // header.
  const std::string_view accept = address == endpoints.package_feed_url ? feed_accept : release_accept;
  // "-q" first: curl reads no configuration file of the user's (~/.curlrc), so nothing there
  // (an output file, "insecure", a proxy, extra headers) changes a fetch.
  return {"-q",             "--fail",        "--silent",      "--show-error", "--location",     "--proto",
          "=https",         "--proto-redir", "=https",       "--tlsv1.2",      "--retry",
          "3",              "--retry-delay", "1",            "--max-time",     "30",
          "--max-filesize", std::to_string(cap), "--header", std::string(accept), "--user-agent",
          std::string(user_agent), std::string(address)};
}

// Checks the address first, so a refused one starts no process. An untrusted address has an error
// kind of its own, while time limits, start failures and curl's own failures are all reported as
// an unavailable feed.
CoreUpdateResult<std::string> fetch_release_url(std::string_view address, std::uint64_t cap,
                                                const ReleaseDiscoverySettings& settings) {
  if (!is_allowed_address(address, settings.endpoints)) {
    return std::unexpected(CoreUpdateError::of(CoreUpdateErrorKind::untrusted_asset_url));
  }
  Clock::time_point deadline = Clock::now() + release_fetch_deadline;
  // The settings' deadline is shared by all fetches of one check, so it can only shorten this
  // fetch. Once it has passed, each further fetch fails here without starting curl.
  if (settings.deadline) deadline = std::min(deadline, *settings.deadline);
  if (Clock::now() >= deadline) return std::unexpected(feed_error(std::string(check_time_limit_detail)));

  auto child = platform::spawn_process(platform::SpawnRequest{
      .program = settings.curl,
      .arguments = release_fetch_arguments(address, cap, settings.endpoints),
      .environment = platform::child_environment(),
      .capture_output = true,
      .end_with_this_process = true,
  });
  if (!child) return std::unexpected(feed_error(child.error().error.message()));
  // Collecting can throw, for instance when memory for the body runs out. The process group is
  // ended here too, and the caller gets an ordinary error instead of the exception.
  try {
    return collect_fetch(*child, cap, deadline);
  } catch (const std::exception&) {
    child->terminate_group();
    return std::unexpected(feed_error(std::string(curl_unreadable_detail)));
  }
}

bool is_channel_core_version(CoreChannel channel, const SemanticVersion& version) {
  if (version.major != 3) return false;
  if (channel == CoreChannel::stable) return version.pre_release.empty();
  return has_alpha_pre_release(version);
}

// With 3.2.0 reviewed, 3.2.7 passes and 3.3.0 does not. Without a reviewed version every minor
// passes. The major needs no comparison because is_channel_core_version fixes it.
bool matches_reviewed_minor(std::uint64_t minor, const std::optional<ReviewedCoreVersion>& reviewed) {
  return !reviewed || reviewed->version.minor == minor;
}

// The release's prerelease flag, its tag prefix and its parsed version must all agree with the
// channel, and drafts are refused. On alpha, "alpha/v3.2.0-alpha.1" yields the text
// "3.2.0-alpha.1"; on stable, the same tag fails at the prefix.
std::optional<ReleaseTagVersion> parse_release_tag(const GitHubRelease& release, CoreChannel channel,
                                                   const std::optional<ReviewedCoreVersion>& reviewed) {
  if (release.draft) return std::nullopt;
  if (release.prerelease != (channel == CoreChannel::alpha)) return std::nullopt;
  const std::string_view prefix = tag_prefix(channel);
  if (!std::string_view(release.tag_name).starts_with(prefix)) return std::nullopt;
  std::string text = release.tag_name.substr(prefix.size());
  auto version = parse_core_version(text);
  if (!version || !is_channel_core_version(channel, *version) || !matches_reviewed_minor(version->minor, reviewed)) {
    return std::nullopt;
  }
  return ReleaseTagVersion{std::move(text), std::move(*version)};
}

// A slash inside the tag is escaped so that the tag stays one path segment: "alpha/v3.2.0-alpha.1"
// becomes "alpha%2Fv3.2.0-alpha.1". Other characters are copied unchanged. The prefix already ends
// with a slash.
std::string release_download_url(const ReleaseEndpoints& endpoints, std::string_view tag, std::string_view asset_name) {
  std::string url = endpoints.trusted_download_prefix;
  for (const char c : tag) {
    if (c == '/') {
      url += "%2F";
    } else {
      url += c;
    }
  }
  url += '/';
  url += asset_name;
  return url;
}

// The whole address is compared, not just its beginning, so an asset must sit under its own
// release's tag and its own name. Two spellings are accepted, with the tag's slash plain or
// escaped; for a stable tag without a slash they are the same.
CoreUpdateResult<void> is_trusted_asset_url(const ReleaseEndpoints& endpoints, std::string_view tag,
                                            const GitHubAsset& asset) {
  const std::string plain = endpoints.trusted_download_prefix + std::string(tag) + "/" + asset.name;
  if (asset.browser_download_url == plain ||
      asset.browser_download_url == release_download_url(endpoints, tag, asset.name)) {
    return {};
  }
  return std::unexpected(CoreUpdateError::of(CoreUpdateErrorKind::untrusted_asset_url));
}

// Searches the feed as plain text for links to version pages instead of parsing it as XML. Text
// that is not valid UTF-8 gives no candidates, and so does a feed without such links; neither is
// reported as an error.
std::vector<CoreReleaseCandidate> package_candidates_from_feed(std::string_view feed, CoreChannel channel,
                                                               const ReleaseDiscoverySettings& settings) {
  std::vector<CoreReleaseCandidate> candidates;
  if (!is_valid_utf8(feed)) return candidates;
  const std::string_view prefix = settings.endpoints.package_page_prefix;
  // An empty prefix would be found at the same position again and again, and the loop below would
  // never end.
  if (prefix.empty()) return candidates;
  std::size_t at = feed.find(prefix);
  while (at != std::string_view::npos) {
    const std::size_t start = at + prefix.size();
    const std::size_t next = feed.find(prefix, start);
    std::string_view piece = feed.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    // The version ends at the first character that closes a path segment, an attribute or the text
    // of an element. A link that continues with "3.2.1/</link>" gives "3.2.1", and a link to the
    // bare project page gives an empty piece, which is skipped below.
    piece = piece.substr(0, piece.find_first_of("/<\"'?#"));
    piece = trim_unicode_white_space(piece);
    // The position moves on before the checks, so that each continue below goes to the next link.
    at = next;
    if (piece.empty() || contains_version_text(candidates, piece)) continue;
    auto version = parse_core_version(piece);
    if (!version || !is_channel_core_version(channel, *version) ||
        !matches_reviewed_minor(version->minor, settings.reviewed)) {
      continue;
    }
    candidates.push_back(synthesized_candidate(std::string(piece), std::move(*version), channel, settings));
  }
  sort_newest_first(candidates);
  return candidates;
}

// Returns the highest listed version strictly above the threshold, or none. With a threshold of
// 3.2.0 and listings 3.2.1 and 3.2.4, the result is "3.2.4". Releases are considered before
// packages and only a higher version replaces the kept one, so of equal versions the first stays.
std::optional<std::string> find_newer_listing(const std::vector<GitHubRelease>* releases,
                                              const std::vector<CoreReleaseCandidate>& package_candidates,
                                              CoreChannel channel, const SemanticVersion& threshold,
                                              const std::optional<ReviewedCoreVersion>& reviewed) {
  std::optional<ReleaseTagVersion> kept;
  const auto consider = [&kept, &threshold](std::string_view text, const SemanticVersion& version) {
    if (version > threshold && (!kept || version > kept->version)) kept = ReleaseTagVersion{std::string(text), version};
  };
  if (releases != nullptr) {
    for (const auto& release : *releases) {
      if (auto tag = parse_release_tag(release, channel, reviewed)) consider(tag->text, tag->version);
    }
  }
  for (const auto& package : package_candidates) consider(package.version_text, package.version);
  if (!kept) return std::nullopt;
  return std::move(kept->text);
}

// A failed release list does not end the search: its error is kept and returned only when nothing
// else can be offered. A failed package feed just leaves that source empty, and its error is
// dropped.
CoreUpdateResult<DiscoveredCoreRelease> discover_core_releases(CoreChannel channel,
                                                               const ReleaseDiscoverySettings& settings) {
  // 1. The release list.
  std::optional<std::vector<GitHubRelease>> releases;
  std::optional<CoreUpdateError> list_failure;
  if (auto body = fetch_release_url(settings.endpoints.release_list_url, release_feed_byte_cap, settings)) {
    auto parsed = parse_release_list(*body);
    if (parsed) {
      releases = std::move(*parsed);
    } else {
      list_failure = feed_error(std::move(parsed.error()));
    }
  } else {
    list_failure = std::move(body.error());
  }
  // Null means that the list could not be fetched or read, whereas an empty list was read and
  // holds no releases. The helpers that take this pointer skip the releases when it is null.
  const std::vector<GitHubRelease>* list = releases ? &*releases : nullptr;

  // 2. Complete candidates, and 3. the package feed's.
  const std::vector<CoreReleaseCandidate> complete =
      list != nullptr ? complete_candidates(*list, channel, settings) : std::vector<CoreReleaseCandidate>{};
  const CoreReleaseCandidate* best = best_of(complete);
  std::vector<CoreReleaseCandidate> packages;
  if (auto feed = fetch_release_url(settings.endpoints.package_feed_url, release_feed_byte_cap, settings)) {
    packages = package_candidates_from_feed(*feed, channel, settings);
  }

  // The listing tells the caller of a version above the one returned, such as a newer release
  // whose manifest could not be fetched in step 5a.
  const auto answer = [&](CoreReleaseCandidate candidate, std::string manifest, bool with_listing) {
    if (with_listing) {
      candidate.newer_listing = find_newer_listing(list, packages, channel, candidate.version, settings.reviewed);
    }
    return DiscoveredCoreRelease{std::move(candidate), std::move(manifest)};
  };

  // 5a. Newer listings that are installable already.
  for (auto& candidate : newer_candidates(list, packages, best, channel, settings)) {
    if (auto manifest = fetch_release_url(candidate.manifest.browser_download_url, release_manifest_byte_cap, settings)) {
      return answer(std::move(candidate), std::move(*manifest), true);
    }
  }
  // 5b. The best complete release.
  if (best != nullptr) {
    auto manifest = fetch_release_url(best->manifest.browser_download_url, release_manifest_byte_cap, settings);
    // A manifest that fails here ends the search with its own error instead of falling back to a
    // package version.
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    return answer(*best, std::move(*manifest), true);
  }
  // 5c. Any package version whose manifest is there.
  for (const auto& candidate : packages) {
    if (auto manifest = fetch_release_url(candidate.manifest.browser_download_url, release_manifest_byte_cap, settings)) {
      return answer(candidate, std::move(*manifest), false);
    }
  }
  // 5d.
  if (list_failure) return std::unexpected(std::move(*list_failure));
  return std::unexpected(CoreUpdateError::of(CoreUpdateErrorKind::release_assets_missing));
}

// Makes one line of curl's error output: "curl: (22)\n  failed" becomes "curl: (22) failed". Text
// after 32 words is cut off without a mark, and blank output gives an empty detail. The lossy
// decoding comes first because the bytes may not be valid UTF-8.
std::string collapse_output_whitespace(std::string_view bytes) {
  const std::string text = decode_utf8_lossy(bytes);
  const auto words = split_unicode_white_space(text);
  std::string line;
  for (std::size_t index = 0; index < words.size() && index < summary_word_limit; ++index) {
    if (index > 0) line += ' ';
    line += words[index];
  }
  return line;
}

}  // namespace tavren
