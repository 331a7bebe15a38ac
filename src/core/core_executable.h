#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.h"

namespace tavren {

// Where the chosen Core executable came from.
enum class CoreRuntimeSource {
  override,  // the path forced through ORVEL_TAVREN_DESKTOP_CORE
  managed,   // the managed runtime under the application data directory
  bundled,   // the reviewed Core that ships beside the Desktop
};

// "override", "managed" or "bundled": how diagnostic events and command results name a source.
std::string_view core_runtime_source_text(CoreRuntimeSource source);

// The Core executable chosen for one command.
struct CoreRuntimeSelection {
  std::filesystem::path path;  // canonical: absolute, every link resolved
  CoreRuntimeSource source;

  bool operator==(const CoreRuntimeSelection&) const = default;
};

inline constexpr std::string_view core_override_variable = "ORVEL_TAVREN_DESKTOP_CORE";

// What the bundled Core is checked against before it is trusted.
struct BundledCoreTrust {
  // The directory of the running Desktop executable; none when the system cannot say.
  std::optional<std::filesystem::path> executable_dir;
  // The SHA-256 digest of the reviewed Core as 64 hexadecimal characters.
  std::string expected_digest;
  // The publisher whose signature the Core and the desktop library must carry (on Linux the
  // publisher's minisign public key, see platform/publisher_signature.h).
  std::string expected_publisher;
};

// This build's trust: the running executable's directory and the digest and publisher fixed at
// build time.
BundledCoreTrust build_bundled_core_trust();

// Chooses the Core executable for one command, anew on every call: the override variable when it
// is set (a set but unusable override is kind 1 and nothing else is tried), else the managed path
// slot when it still names an executable (a stale slot is cleared), else the verified bundled
// Core (kind 0 or 2 when there is none).
CoreResult<CoreRuntimeSelection> resolve_core_executable();
CoreResult<CoreRuntimeSelection> resolve_core_executable(const BundledCoreTrust& trust);

// The canonical path of a usable Core executable (an executable regular file), or kind 1.
CoreResult<std::filesystem::path> check_core_candidate(const std::filesystem::path& path);

// The canonical path of the first bundled candidate that passes every check (digest, publisher
// signature of the Core and of the desktop library beside it); kind 2 when a candidate was there
// but failed, kind 0 when there was none.
CoreResult<std::filesystem::path> verify_bundled_core();
CoreResult<std::filesystem::path> verify_bundled_core(const BundledCoreTrust& trust);
// The same with the publisher check of one file given (platform::check_publisher_signature above).
using PublisherSignatureCheck = std::function<bool(const std::filesystem::path&, std::string_view)>;
CoreResult<std::filesystem::path> verify_bundled_core(const BundledCoreTrust& trust,
                                                      const PublisherSignatureCheck& check_signature);

// The process-wide managed path slot: the managed Core's executable once setup or the runtime
// repair has stored it. Safe to use from any thread.
std::optional<std::filesystem::path> cached_managed_core_path();
void set_cached_managed_core_path(std::optional<std::filesystem::path> path);

// The Core's home directory: ORVEL_TAVREN_HOME as it stands when set, else HOME, else USERPROFILE,
// else ".", joined with ".orvel-tavren".
std::filesystem::path core_home_dir();

}  // namespace tavren
