#pragma once

// Local state files: read with a size bound, replaced through a temporary file and a rename.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavren {

// The whole content of a regular file, or the reason it cannot be had: missing, not a regular
// file, unreadable, or larger than `max_bytes` (then nothing is read beyond the bound).
std::expected<std::string, std::string> read_state_file(const std::filesystem::path& path, std::size_t max_bytes);

// Renames the temporary file over its target; the operating system's error text on failure
// (then both files stay as they were).
std::expected<void, std::string> rename_temp_into_place(const std::filesystem::path& temp,
                                                       const std::filesystem::path& target);

// Replaces the target's content: writes it to a new temporary file beside the target whose
// name is unique to this write and ends like the target with ".tmp" appended (for
// "desktop-preferences.json": "desktop-preferences.<unique>.json.tmp"), flushes it to disk, and
// renames it over the target. A reader sees the old or the new file, never a partial one, and
// concurrent writers never share a temporary file. On a write or rename failure the temporary
// file is removed and the target stays as it was. The error is the operating system's error text.
std::expected<void, std::string> write_state_file(const std::filesystem::path& target, std::string_view content);

// The first half of `write_state_file`: the new content written and flushed to a fresh
// temporary file beside the target, which is returned. The target is not touched.
std::expected<std::filesystem::path, std::string> write_temp_beside(const std::filesystem::path& target,
                                                                   std::string_view content);

// Creates the folder with every missing ancestor, each with mode 0755 at most (the umask can only
// take more away), so that no group or other user can write into it. Folders that exist already
// are left as they are. The operating system's error text on failure.
std::expected<void, std::string> create_folders(const std::filesystem::path& folder);

// Flushes the folder's entries to disk, so that a file created or renamed in it survives a power
// cut. The operating system's error text on failure.
std::expected<void, std::string> sync_folder(const std::filesystem::path& folder);

// Flushes the file's content to disk. The operating system's error text on failure.
std::expected<void, std::string> sync_file(const std::filesystem::path& file);

}  // namespace tavren
