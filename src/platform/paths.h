#pragma once

#include <filesystem>
#include <optional>

namespace tavren::platform {

// The full path of the running executable (links resolved), or none when the system cannot say.
std::optional<std::filesystem::path> current_executable_path();
// The directory of the running executable, or none.
std::optional<std::filesystem::path> current_executable_dir();

// The user's home directory: HOME when it is set and not empty, else the account's home
// directory from the user database; none when neither names one.
std::optional<std::filesystem::path> home_dir();

// The folder for the user's application data (on Linux the XDG data home: XDG_DATA_HOME when it is
// an absolute path, else the home directory joined with ".local/share"); none without a home.
std::optional<std::filesystem::path> roaming_data_folder();

// The canonical path of an existing file system object (absolute, every link resolved), or none
// when it does not exist or cannot be resolved.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Whether the path names a regular file (not a link, not a directory) that this process may run.
bool is_runnable_program(const std::filesystem::path& path);

}  // namespace tavren::platform
