#pragma once

// The managed runtime directory and the Core update state file "update-state.json".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updates/core_update/types.h"

namespace tavren {

class ApplicationHandle;

// The runtime directory "core" in the given application data directory, and its parts.
CoreUpdatePaths core_update_paths_in(const std::filesystem::path& app_data_dir);

// The runtime paths of the application's data directory, or the staging error (kind 6) whose
// detail says why that directory is unknown. Creates nothing.
CoreUpdateResult<CoreUpdatePaths> resolve_core_update_paths(const ApplicationHandle& app);

// Creates "versions" and then "cache" with all missing parents (0755 at most, whatever the
// umask); the first failure gives the staging error with the operating system's text.
CoreUpdateResult<void> create_core_update_dirs(const CoreUpdatePaths& paths);

// The version of the managed Core that the pointer names, when the paths resolve and the pointer
// reads and passes its checks; none otherwise.
std::optional<std::string> read_managed_core_version(const ApplicationHandle& app);

// The state in the file, or none when the file is missing, unreadable, larger than the bound, or
// not one JSON object with a text `schema` and the other four keys as text or null when present
// (other keys skipped, a key given twice fails), or an array of the five values in file order.
// The schema text is kept as read. Reading never changes the file.
std::optional<PersistentUpdateState> read_core_update_state(const std::filesystem::path& path);

// The file text: pretty JSON with a two-space indent, the five keys in order, the state's schema
// ("orvel-tavren-core-update-state.v1" when it is empty), absent texts as null, and one line feed.
std::string serialize_core_update_state(const PersistentUpdateState& state);

// Replaces the state file through a unique temporary file beside it, flushed and renamed over
// it, after creating the parent folder; the staging error (kind 6) with "missing parent
// directory" or the operating system's text otherwise, the old file then left as it was.
CoreUpdateResult<void> write_core_update_state(const std::filesystem::path& path, const PersistentUpdateState& state);

// Sets the optional text to a copy of the new one unless the new one is empty or equal to it;
// whether it changed.
bool replace_text_if_changed(std::optional<std::string>& text, std::string_view new_text);

}  // namespace tavren
