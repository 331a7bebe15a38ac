#pragma once

// What the update state files have in common: bounded strict reading, null for absent texts,
// and replacement through a temporary file with the parent folder created first.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/state_file.h"
#include "core/strict_json.h"

namespace tavren {

// The record in the file, or none when the file is missing, unreadable, larger than the bound,
// or does not read strictly as the record.
template <strict_json::Record R>
std::optional<R> read_update_record(const std::filesystem::path& path, std::size_t max_bytes) {
  const auto text = read_state_file(path, max_bytes);
  if (!text) return std::nullopt;
  auto record = strict_json::read_record_document<R>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// The text as a JSON string, or null when absent.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text);

// Creates the file's parent folder with its ancestors, then replaces the file through a unique
// temporary file beside it, flushed and renamed (write_state_file). "missing parent directory"
// when the path names no parent, else the operating system's error text.
std::expected<void, std::string> write_update_file(const std::filesystem::path& path, std::string_view content);

}  // namespace tavren
