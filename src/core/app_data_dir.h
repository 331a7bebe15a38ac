#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tavren {

class ApplicationHandle;

inline constexpr const char* app_data_dir_unavailable_text =
    "The Desktop application data directory is unavailable.";

// The application data directory: the roaming application-data folder joined with the
// configured identifier; the error text when the system names no such folder.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir(const ApplicationHandle& app);

}  // namespace tavren
