#pragma once

// The Desktop's own updater: it reads the update feed of one channel, downloads the offered
// package to a file, verifies its minisign signature against the build's public key, and installs
// it. docs/desktop-updater.md describes the feed, the package and the install form.
//
// DesktopUpdater is the seam the update check and the install use; FeedDesktopUpdater is this
// build's form. Tests manage a DesktopUpdaterSource to put their own updater in.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/minisign.h"

namespace tavren {

class ApplicationHandle;

// The release the feed offers for this platform.
struct DesktopRelease {
  std::string version;   // as the feed wrote it
  std::string pub_date;  // as the feed wrote it; may be empty
  std::string notes;     // may be empty
  std::string url;       // https address of the package
  std::uint64_t size = 0;  // the package's size in bytes, as the feed announced it
  std::string signature;   // the text of the package's minisign signature file

  bool operator==(const DesktopRelease&) const = default;
};

// The platform key of this build in the feed's "platforms" object ("linux-x86_64", ...).
std::string desktop_update_platform_key();

// Reads the feed's text (strict JSON: one object, no key twice, nothing but white space after
// it). The feed offers a release only when its version is newer than `running_version` in
// semantic-version order and it names a package for `platform_key`; an offer that is not newer
// is no release (none), and a newer version without a package for this platform is an error too.
// Every error is a plain sentence.
std::expected<std::optional<DesktopRelease>, std::string> parse_desktop_update_feed(std::string_view text,
                                                                                    std::string_view running_version,
                                                                                    std::string_view platform_key);

// Called for every received piece of the package: its size, and the package's size when it is
// known (it is, from the feed or the server).
using DesktopDownloadProgress = std::function<void(std::uint64_t piece_bytes, std::optional<std::uint64_t> total)>;

class DesktopUpdater {
 public:
  virtual ~DesktopUpdater() = default;
  // Asks the feed: the newer release, none, or a failure's display text.
  virtual std::expected<std::optional<DesktopRelease>, std::string> check() = 0;
  // Downloads the release's package, verifies its signature, and installs it; the failure's
  // display text otherwise. Nothing of a package that fails its check is unpacked or kept.
  virtual std::expected<void, std::string> download_and_install(const DesktopRelease& release,
                                                                const DesktopDownloadProgress& progress) = 0;
};

// What an updater is built from.
struct DesktopUpdaterSettings {
  std::string endpoint;          // the feed address of the chosen channel
  std::string public_key;        // the minisign public key every package must verify with
  std::string running_version;   // the version of the running Desktop
  // The feed was asked for the stable channel: only versions without a pre-release part install.
  bool stable_channel = true;
};

// Gives the updater for the settings, or the failure's display text.
using DesktopUpdaterFactory =
    std::function<std::expected<std::shared_ptr<DesktopUpdater>, std::string>(const DesktopUpdaterSettings&)>;

// Managed in the application's controller store by tests to build another updater than the
// feed updater; build_desktop_updater uses it when it is managed.
struct DesktopUpdaterSource {
  DesktopUpdaterFactory make;
};

// Where the running copy lives and how it is switched to a new version (Linux form):
//   <root>/current            symlink to the running version folder (the stable path's folder)
//   <root>/<version folder>/  the unpacked application folder, holding the executable and the
//                             desktop library
// `root` is the folder that holds the running version folder.
struct DesktopInstallLayout {
  std::filesystem::path root;
  std::filesystem::path running_folder;  // the folder the running executable is in (links resolved)
  std::string executable_name;           // the executable's file name
  std::string library_name;              // the desktop library's file name
};

inline constexpr std::string_view desktop_install_current_link = "current";

// The layout of the running copy, from the running executable's path. An error sentence when the
// copy was not installed in this form (no `current` link beside its folder pointing at it) or its
// folder cannot be written by this user (a copy the system's package manager updates).
std::expected<DesktopInstallLayout, std::string> find_desktop_install_layout(const std::filesystem::path& executable);

// The stable path the application is restarted through: <root>/current/<executable>.
std::filesystem::path desktop_stable_executable(const DesktopInstallLayout& layout);

// What a restart after an install starts: <root>/current/<executable> of the running executable's
// root when that is a runnable program, else the running executable itself.
std::filesystem::path desktop_restart_executable(const std::filesystem::path& running_executable);

// What a package must be to be installed: the offer it was downloaded for and the running copy
// it replaces. The signed trusted comment and the package's own contents must both agree with it.
struct DesktopPackageExpectation {
  std::string file;             // the package's file name: the last part of its address's path
  std::string version;          // the offered version, as the feed wrote it
  std::string platform;         // desktop_update_platform_key() of this build
  std::string running_version;  // the version of the running Desktop
  bool stable_channel = true;   // only versions without a pre-release part
};

// The expectation of an offered release for this build.
DesktopPackageExpectation desktop_package_expectation(const DesktopRelease& release,
                                                      const DesktopUpdaterSettings& settings);

// The trusted comment a Desktop package is signed with:
//   "orvel-tavren-desktop file:<file> version:<version> platform:<platform>"
std::string desktop_package_trusted_comment(std::string_view file, std::string_view version,
                                            std::string_view platform);

// Verifies the package file's minisign signature with the key, then reads its trusted comment and
// checks it against the expectation: the same file name and platform, and a version that reads,
// equals the offered one, can name a folder, is newer than the running one and belongs to the
// channel. Gives the signed version text.
std::expected<std::string, std::string> verify_desktop_package_signature(const std::filesystem::path& package,
                                                                         std::string_view signature_text,
                                                                         const platform::MinisignPublicKey& key,
                                                                         const DesktopPackageExpectation& expected);

// Caps on what one package may unpack to: far above a real application folder.
struct DesktopUnpackLimits {
  std::uint64_t max_bytes = 4ull * 1024 * 1024 * 1024;
  std::uint64_t max_entries = 100000;
};

// Installs a package whose signature verified for `version` (a gzip-compressed tar archive of the
// application folder, the executable and the library at its top level or in its single top-level
// folder): unpacks it into a new folder beside the running one, checks that it holds the
// executable (a regular executable file) and the desktop library, that both are programs for this
// machine (their ELF headers), and that the library carries exactly the version marker of
// `version`, then replaces the `current` link by a new one in one rename. The running folder is
// kept. Members that are absolute, hold "..", are hard links or devices are refused; every mode is
// masked to 0755 at most; a link that resolves outside the folder (alone or through other links)
// is refused; past the limits the unpack stops. A failed install leaves no new folder behind.
std::expected<std::filesystem::path, std::string> install_desktop_package(const DesktopInstallLayout& layout,
                                                                          const std::filesystem::path& package,
                                                                          std::string_view version,
                                                                          const DesktopUnpackLimits& limits = {});

// The feed updater: a libcurl client for the feed and the package (see core/https_client.h), the
// package streamed to a file in the install root, verified, then installed with
// install_desktop_package. Fails to build when the endpoint is not an https address or the key
// does not read.
struct FeedDesktopUpdaterOptions {
  // The running copy's layout; none makes every install fail with its reason.
  std::expected<DesktopInstallLayout, std::string> layout = std::unexpected(std::string("No install layout."));
  std::uint64_t max_feed_bytes = 256 * 1024;
  std::uint64_t max_package_bytes = 1024ull * 1024 * 1024;
  DesktopUnpackLimits unpack_limits;
};
std::expected<std::shared_ptr<DesktopUpdater>, std::string> make_feed_desktop_updater(
    const DesktopUpdaterSettings& settings, FeedDesktopUpdaterOptions options);

// The feed updater of the running copy: its install layout found from the running executable.
std::expected<std::shared_ptr<DesktopUpdater>, std::string> make_running_copy_updater(const DesktopUpdaterSettings& settings);

}  // namespace tavren
