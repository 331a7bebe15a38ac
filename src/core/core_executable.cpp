/*
 * Chooses the Core executable from three sources in a fixed order: override, managed path slot,
 * bundled candidates. Each path first goes through `check_core_candidate`, and bundled ones must
 * then pass the digest and signature checks too. An unusable override ends the search with its
 * error, while an unusable managed path only leads on to the bundled Core. The managed slot is the
 * one piece of shared mutable state, read and written under its own lock.
 */
#include "core/core_executable.h"

#include <array>
#include <mutex>
#include <shared_mutex>

#include "base/ascii.h"
#include "base/utf8.h"
#include "platform/environment.h"
#include "platform/file_digest.h"
#include "platform/paths.h"
#include "platform/publisher_signature.h"

namespace tavren {
namespace {

// The SHA-256 digest of the reviewed Core that ships with this build; a build setting.
#ifndef TAVREN_BUNDLED_CORE_SHA256
#define TAVREN_BUNDLED_CORE_SHA256 ""
#endif
// The publisher of the bundled Core and the desktop library (on Linux the minisign public key); a
// build setting.
#ifndef TAVREN_PUBLISHER_PUBLIC_KEY
#define TAVREN_PUBLISHER_PUBLIC_KEY ""
#endif

#if defined(_WIN32)
// Relative to the Desktop executable's directory and tried in this order, so a file directly
// beside the Desktop wins over one in `resources`.
constexpr std::array<std::string_view, 4> bundled_candidates = {
    "orvel-tavren", "orvel-tavren.exe", "resources/orvel-tavren", "resources/orvel-tavren.exe"};
constexpr std::string_view desktop_library_file = "orvel_tavren_desktop_lib.dll";
#else
constexpr std::array<std::string_view, 2> bundled_candidates = {"orvel-tavren", "resources/orvel-tavren"};
constexpr std::string_view desktop_library_file = "liborvel_tavren_desktop_lib.so";
#endif

constexpr std::string_view core_home_variable = "ORVEL_TAVREN_HOME";
constexpr std::string_view home_variable = "HOME";
constexpr std::string_view user_profile_variable = "USERPROFILE";
constexpr std::string_view core_home_folder = ".orvel-tavren";
// SHA-256 gives 32 bytes, written as two hexadecimal digits each.
constexpr std::size_t digest_hex_length = 64;

// The managed path slot. Its lock is held only to copy or replace the path, never across a check.
struct ManagedPathSlot {
  std::shared_mutex lock;
  std::optional<std::filesystem::path> path;
};

// The local static is built once, on first use, even when several threads arrive together.
ManagedPathSlot& managed_path_slot() {
  static ManagedPathSlot slot;
  return slot;
}

// Clears the slot unless another thread has stored a different path since `stale` was read.
void clear_managed_path_if_unchanged(const std::filesystem::path& stale) {
  auto& slot = managed_path_slot();
  std::unique_lock lock(slot.lock);
  // The resolver checks its own copy without the lock, so a repair may store a new path meanwhile.
  // If A was read and the slot now holds B, B stays. An empty slot equals no path and is left as
  // it is.
  if (slot.path == stale) slot.path.reset();
}

bool has_expected_digest(const std::filesystem::path& core, std::string_view expected_digest) {
  // An expected digest of another form matches no file, so the Core is not hashed for it.
  if (!is_ascii_hex(expected_digest, digest_hex_length)) return false;
  auto digest = platform::sha256_file_hex(core);
  // A file that gives no digest counts as a mismatch. Letter case is ignored because both
  // spellings of a hexadecimal digit mean the same value.
  return digest && equals_ignoring_ascii_case(*digest, expected_digest);
}

bool desktop_library_is_signed(const std::filesystem::path& core_dir, std::string_view expected_publisher,
                               const PublisherSignatureCheck& check_signature) {
  auto library = core_dir / desktop_library_file;
  std::error_code error;
  // The overload with an error code makes a missing or unreadable library a plain failure instead
  // of an exception.
  if (!std::filesystem::is_regular_file(library, error)) return false;
  return check_signature(library, expected_publisher);
}

// Every integrity check of one candidate that passed the candidate check.
bool passes_integrity_checks(const std::filesystem::path& core, const BundledCoreTrust& trust,
                             const PublisherSignatureCheck& check_signature) {
  // Stops at the first failure, so signatures are looked at only once the digest matches. The
  // library is sought beside the resolved Core: for `resources/orvel-tavren` that is inside
  // `resources`, not the Desktop's own directory.
  return has_expected_digest(core, trust.expected_digest) && check_signature(core, trust.expected_publisher) &&
         desktop_library_is_signed(core.parent_path(), trust.expected_publisher, check_signature);
}

}  // namespace

std::string_view core_runtime_source_text(CoreRuntimeSource source) {
  switch (source) {
    case CoreRuntimeSource::override: return "override";
    case CoreRuntimeSource::managed: return "managed";
    case CoreRuntimeSource::bundled: return "bundled";
  }
  return {};
}

BundledCoreTrust build_bundled_core_trust() {
  return BundledCoreTrust{
      .executable_dir = platform::current_executable_dir(),
      .expected_digest = TAVREN_BUNDLED_CORE_SHA256,
      .expected_publisher = TAVREN_PUBLISHER_PUBLIC_KEY,
  };
}

CoreResult<std::filesystem::path> check_core_candidate(const std::filesystem::path& path) {
  // The resolved path is both checked and returned, so callers go on with the file itself and not
  // with a link that led to it.
  auto canonical = platform::canonical_path(path);
  if (!canonical || !platform::is_runnable_program(*canonical)) return std::unexpected(CoreError::invalid_executable());
  return *canonical;
}

CoreResult<std::filesystem::path> verify_bundled_core(const BundledCoreTrust& trust) {
  return verify_bundled_core(trust, platform::check_publisher_signature);
}

CoreResult<std::filesystem::path> verify_bundled_core(const BundledCoreTrust& trust,
                                                      const PublisherSignatureCheck& check_signature) {
  // Joined to an empty directory, the candidates would become relative paths and be looked up in
  // the current working directory.
  if (!trust.executable_dir || trust.executable_dir->empty()) return std::unexpected(CoreError::not_found());
  bool met_failed_candidate = false;
  for (auto candidate : bundled_candidates) {
    auto core = check_core_candidate(*trust.executable_dir / candidate);
    // A missing or unrunnable candidate counts as absent and does not set the flag, so it alone
    // leads to `not_found`.
    if (!core) continue;
    if (passes_integrity_checks(*core, trust, check_signature)) return *core;
    // A failed candidate does not end the search. If `orvel-tavren` fails and
    // `resources/orvel-tavren` passes, the second is returned; the flag matters only when none
    // passes.
    met_failed_candidate = true;
  }
  return std::unexpected(met_failed_candidate ? CoreError::integrity_mismatch() : CoreError::not_found());
}

CoreResult<std::filesystem::path> verify_bundled_core() { return verify_bundled_core(build_bundled_core_trust()); }

CoreResult<CoreRuntimeSelection> resolve_core_executable(const BundledCoreTrust& trust) {
  if (auto override_path = platform::environment_variable(core_override_variable)) {
    auto core = check_core_candidate(path_from_utf8(*override_path));
    if (!core) return std::unexpected(core.error());
    return CoreRuntimeSelection{std::move(*core), CoreRuntimeSource::override};
  }
  // This is a copy, so the slot's lock is already released when the file system is asked below.
  if (auto managed = cached_managed_core_path()) {
    if (auto core = check_core_candidate(*managed)) return CoreRuntimeSelection{std::move(*core), CoreRuntimeSource::managed};
    // Later calls then go straight to the bundled Core until a managed path is stored again.
    clear_managed_path_if_unchanged(*managed);
  }
  auto bundled = verify_bundled_core(trust);
  if (!bundled) return std::unexpected(bundled.error());
  return CoreRuntimeSelection{std::move(*bundled), CoreRuntimeSource::bundled};
}

CoreResult<CoreRuntimeSelection> resolve_core_executable() {
  return resolve_core_executable(build_bundled_core_trust());
}

std::optional<std::filesystem::path> cached_managed_core_path() {
  auto& slot = managed_path_slot();
  // Readers share the lock, and the returned copy is made before it is released.
  std::shared_lock lock(slot.lock);
  return slot.path;
}

// Passing no value empties the slot.
void set_cached_managed_core_path(std::optional<std::filesystem::path> path) {
  auto& slot = managed_path_slot();
  std::unique_lock lock(slot.lock);
  slot.path = std::move(path);
}

std::filesystem::path core_home_dir() {
  // Used without the folder name appended: `/data/core` stays `/data/core`, whereas a HOME of
  // `/home/user` gives `/home/user/.orvel-tavren`.
  if (auto core_home = platform::environment_variable(core_home_variable)) return path_from_utf8(*core_home);
  std::filesystem::path base = ".";
  if (auto home = platform::environment_variable(home_variable)) {
    base = path_from_utf8(*home);
  } else if (auto profile = platform::environment_variable(user_profile_variable)) {
    base = path_from_utf8(*profile);
  }
  return base / core_home_folder;
}

}  // namespace tavren
