#pragma once

// The promotion of the reviewed bundled Core to the managed runtime: a verified copy in its
// version folder, the pointer "current.json" naming it and the launcher shim beside the pointer;
// and the stop of the running Core daemon.
//
// The copy goes through a partial file that is flushed to disk and verified before it is renamed
// over the version folder's executable, and the pointer is written only after that executable
// verifies and it and its folders are on disk, so a promotion that is killed or cut off by a power
// cut at any moment leaves either the old pointer or one that names a verified copy.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/core_error.h"
#include "updates/core_update/release.h"
#include "updates/core_update/types.h"

namespace tavren {

// What a promotion installed.
struct ManagedInstall {
  std::string version;          // the reviewed version text, also the version folder's name
  std::filesystem::path path;   // canonical path of the installed managed Core executable

  bool operator==(const ManagedInstall&) const = default;
};

// What a promotion starts from. The build's own inputs come from build_bundled_promotion_inputs();
// tests put their own in.
struct BundledPromotionInputs {
  // Finds the verified bundled Core (verify_bundled_core).
  std::function<CoreResult<std::filesystem::path>()> verify_bundled;
  // The bundled Core's SHA-256 digest fixed at build time.
  std::string expected_digest;
  std::optional<ReviewedCoreVersion> reviewed_version;
  // The build-time commit text and the embedded release manifest.
  std::string commit_build_text;
  std::string manifest_text;
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

BundledPromotionInputs build_bundled_promotion_inputs();

// The detail of the staging error when a promotion is stopped before it finished.
inline constexpr std::string_view promotion_stopped_detail = "the bundled Core promotion was stopped at its deadline";

// The reviewed commit: the build text trimmed of Unicode white space when it is 40 hexadecimal
// characters, else the manifest's `coreCommit` when that is; none otherwise.
std::optional<std::string> reviewed_core_commit(std::string_view build_text, std::string_view manifest_text);

// Success when the file's SHA-256 digest equals the expected one (ASCII case ignored), the
// integrity error (kind 5) when it differs, the staging error (kind 6) with the system's text when
// the file cannot be read. Reads 64 KiB at a time and gives up with the staging error once `stop`
// is requested.
CoreUpdateResult<void> verify_file_digest(const std::filesystem::path& file, std::string_view expected_digest,
                                          std::stop_token stop = {});

// Makes the destination a verified copy of the source: nothing to do when it verifies already;
// otherwise a copy to ".orvel-tavren-<pid>.partial" beside it, verified, renamed over it, and the
// destination verified. A copy that does not verify never replaces the destination.
CoreUpdateResult<void> copy_verified_core(const std::filesystem::path& source,
                                          const std::filesystem::path& destination, std::string_view expected_digest,
                                          std::stop_token stop = {});

// The launcher shim's bytes: a POSIX sh script that runs the executable that "current.json" beside
// it names below its own folder, with its arguments passed on unchanged ("$@", never re-parsed),
// and ends with that executable's exit code; 127 when the pointer, its relativePath line or the
// executable is missing, or the path is not a version folder's Core.
std::string_view launcher_shim_text();

// Writes the pointer through a temporary file flushed and renamed over "current.json", then the
// shim (mode 0755) the same way, each rename followed by a flush of the folder; the staging error
// with the reason otherwise.
CoreUpdateResult<void> write_managed_pointer_and_shim(const CoreUpdatePaths& paths, const ManagedCorePointer& pointer);

// Installs the reviewed bundled Core as the managed runtime: verification of the bundled Core
// (kind 8 with the Core error's sentence), the reviewed version (kind 4 when there is none or it
// cannot name a folder) and commit (kind 4), then, unless the version folder's copy verifies
// already (checked beside the bundled Core's verification), the bundled file's digest (kind 5 or
// 6) and the verified copy into the version folder; the pointer and shim, and the canonical path
// of the copy. Every
// call rewrites the pointer and the shim. Leaves the cached managed path alone. Between its steps
// it gives up with the staging error `promotion_stopped_detail` once `stop` is requested; the
// pointer is never written after that.
CoreUpdateResult<ManagedInstall> install_bundled_as_managed(const CoreUpdatePaths& paths,
                                                           const BundledPromotionInputs& inputs,
                                                           std::stop_token stop = {});
CoreUpdateResult<ManagedInstall> install_bundled_as_managed(const CoreUpdatePaths& paths);

// The promotion on a worker thread of its own, waited for at most `deadline` (setup runs it on
// the main thread before the window works). When the deadline passes the worker is told to stop
// and left to end by itself, and the result is the staging error "the bundled Core promotion did
// not finish within <N> ms". The worker writes the pointer and the shim only while the caller
// still waits (under the lock the caller's wait takes): a promotion that ends late writes nothing.
CoreUpdateResult<ManagedInstall> install_bundled_as_managed_within(const CoreUpdatePaths& paths,
                                                                  BundledPromotionInputs inputs,
                                                                  std::chrono::milliseconds deadline);

// `daemon stop --json` on the executable through the Core command runner within 8 s; exit code 0
// is success, any other exit code or Core error the daemon-stop error (kind 7).
CoreUpdateResult<void> stop_core_daemon(const std::filesystem::path& executable);

}  // namespace tavren
