#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace tavren::platform {

// The SHA-256 digest of a regular file's content as 64 lower-case hexadecimal characters, read
// 65 536 bytes at a time; the system's error when the file cannot be opened or read.
std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path);

}  // namespace tavren::platform
