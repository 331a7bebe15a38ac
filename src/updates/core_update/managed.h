#pragma once

// The pointer file "current.json" of the managed Core runtime: where the active managed Core
// lies and what it must hash to. The launcher runs what the pointer names, so a pointer is only
// accepted when its executable path is exactly the one the managed layout gives its version.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updates/core_update/types.h"

namespace tavren {

// The detail of the invalid-manifest error that a pointer failing its checks gives.
inline constexpr std::string_view invalid_pointer_detail = "installed Core pointer is invalid";

// True when the version text can name a folder of the runtime: 1 to 80 bytes of ASCII letters,
// digits, "-", "." and "_", and neither "." nor "..".
bool is_safe_version_component(std::string_view version);

// "versions/" + version + "/" + the Core executable's file name.
std::string managed_relative_path(std::string_view version);

// The pointer in the file:
// - none when the file is missing, unreadable, larger than the bound, or not one JSON object with
//   the seven text members (or an array of the seven texts in file order; other members are
//   skipped, a member given twice fails, only white space may follow);
// - the invalid-manifest error with `invalid_pointer_detail` when, checked in this order, the
//   schema is not "orvel-tavren-core-install.v1", the target is not this platform's, `sha256` is
//   not 64 hexadecimal characters, `sourceCommit` is not 40, or `relativePath` is not
//   `managed_relative_path` of a safe version (so it can name no other folder, no absolute path
//   and no "..");
// - otherwise the pointer. Reading never changes the file.
CoreUpdateResult<std::optional<ManagedCorePointer>> read_managed_core_pointer(const std::filesystem::path& pointer_path);

// Where the pointer's Core executable lies: the runtime root joined with `relativePath`.
std::filesystem::path managed_core_executable_path(const CoreUpdatePaths& paths, const ManagedCorePointer& pointer);

// The file text: pretty JSON with a two-space indent, the seven members in order, and one line
// feed.
std::string serialize_managed_core_pointer(const ManagedCorePointer& pointer);

// Replaces the pointer file through a unique temporary file beside it, flushed and renamed over
// it, after creating the parent folder; the staging error (kind 6) with "missing parent
// directory" or the operating system's text otherwise. A reader sees the old or the new pointer.
CoreUpdateResult<void> write_managed_core_pointer(const std::filesystem::path& pointer_path,
                                                  const ManagedCorePointer& pointer);

}  // namespace tavren
