#pragma once

// The records of the managed Core runtime and the one error type of all Core update work.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavren {

// The error of Core update work: checks, discovery, promotion, repair, stale-daemon retirement
// and hook rebind. Kinds stand in this order wherever they are listed.
enum class CoreUpdateErrorKind : std::uint8_t {
  unsupported_platform,
  release_feed_unavailable,  // detail
  release_assets_missing,
  untrusted_asset_url,
  invalid_manifest,          // detail
  integrity_failed,
  staging_failed,            // detail
  daemon_stop_failed,
  preflight_failed,          // detail
  rolled_back,               // detail
  approval_required,         // harness, detail
  rebind_failed,             // harness, detail
  update_failed,             // detail
};

struct CoreUpdateError {
  CoreUpdateErrorKind kind = CoreUpdateErrorKind::update_failed;
  std::string harness;  // only for approval_required and rebind_failed
  std::string detail;   // for the kinds marked above

  static CoreUpdateError of(CoreUpdateErrorKind kind) { return {kind, {}, {}}; }
  static CoreUpdateError with_detail(CoreUpdateErrorKind kind, std::string detail) {
    return {kind, {}, std::move(detail)};
  }
  static CoreUpdateError for_harness(CoreUpdateErrorKind kind, std::string harness, std::string detail) {
    return {kind, std::move(harness), std::move(detail)};
  }

  bool operator==(const CoreUpdateError&) const = default;
};

template <class T>
using CoreUpdateResult = std::expected<T, CoreUpdateError>;

// The full text, for logs and diagnostic events: "The Core update could not be staged: <detail>".
std::string core_update_error_message(const CoreUpdateError& error);
// The short user text of the kind, for statuses.
std::string_view core_update_error_summary(CoreUpdateErrorKind kind);
inline std::string_view core_update_error_summary(const CoreUpdateError& error) {
  return core_update_error_summary(error.kind);
}

// The build platform's name of a Core build, as the managed pointer records it.
#if defined(_WIN32) && (defined(_M_X64) || defined(__x86_64__))
inline constexpr std::string_view managed_core_target = "x86_64-pc-windows-msvc";
#elif defined(_WIN32) && (defined(_M_ARM64) || defined(__aarch64__))
inline constexpr std::string_view managed_core_target = "aarch64-pc-windows-msvc";
#elif defined(__linux__) && defined(__x86_64__)
inline constexpr std::string_view managed_core_target = "x86_64-unknown-linux-gnu";
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr std::string_view managed_core_target = "aarch64-unknown-linux-gnu";
#else
#error "No Core build target is known for this platform"
#endif

// The file name of a Core executable in the managed runtime, and of the launcher shim beside
// the pointer.
#if defined(_WIN32)
inline constexpr std::string_view managed_core_executable_name = "orvel-tavren.exe";
inline constexpr std::string_view launcher_shim_file_name = "current-orvel-tavren.cmd";
#else
inline constexpr std::string_view managed_core_executable_name = "orvel-tavren";
inline constexpr std::string_view launcher_shim_file_name = "current-orvel-tavren";
#endif

inline constexpr std::string_view core_install_schema = "orvel-tavren-core-install.v1";
inline constexpr std::string_view core_update_state_schema = "orvel-tavren-core-update-state.v1";
// The pointer that was active before a runtime repair, kept in the runtime directory.
inline constexpr std::string_view repair_backup_file_name = "current.before-desktop-repair.json";

// The managed runtime directory "core" in the application data directory and its parts.
struct CoreUpdatePaths {
  std::filesystem::path root;      // <app data>/core
  std::filesystem::path versions;  // root/versions: one folder per managed Core version
  std::filesystem::path cache;     // root/cache
  std::filesystem::path pointer;   // root/current.json
  std::filesystem::path state;     // root/update-state.json

  bool operator==(const CoreUpdatePaths&) const = default;
};

// "current.json": which managed Core version is active. Members in file order.
struct ManagedCorePointer {
  std::string schema;
  std::string version;
  std::string source_commit;  // 40 hexadecimal characters
  std::string target;
  std::string relative_path;  // "versions/<version>/<executable name>", relative to the root
  std::string sha256;         // 64 hexadecimal characters
  std::string installed_at;

  bool operator==(const ManagedCorePointer&) const = default;
};

// "update-state.json": what the Core update routine last saw. Keys in file order.
struct PersistentUpdateState {
  std::string schema;
  std::optional<std::string> last_checked_at;
  std::optional<std::string> last_updated_at;
  std::optional<std::string> last_version;
  std::optional<std::string> last_error;

  bool operator==(const PersistentUpdateState&) const = default;
};

}  // namespace tavren
