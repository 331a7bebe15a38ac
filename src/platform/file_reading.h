#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>

namespace tavren::platform {

// Reads a regular file from start to end in pieces of at most `chunk_bytes`, handing each to `consume`.
// Fails with the system's error when it cannot be opened or read, with
// `std::errc::invalid_argument` when it is not a regular file.
std::error_code read_file_in_chunks(const std::filesystem::path& path, std::size_t chunk_bytes,
                                    const std::function<void(std::span<const unsigned char>)>& consume);

// The whole content of a regular file of at most `max_bytes` bytes. A file that is not a regular
// file fails with `std::errc::invalid_argument`, a larger one with `std::errc::file_too_large`.
std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

// The same for a file that another program of the user writes: a path whose last part is a
// symbolic link (on Windows any reparse point) is refused (std::errc::too_many_symbolic_link_levels
// or the system's error) instead of followed.
std::expected<std::string, std::error_code> read_small_file_without_links(const std::filesystem::path& path,
                                                                          std::size_t max_bytes);

}  // namespace tavren::platform
