#pragma once

// What the fuzz targets share: the input as text, checks that turn a broken property into a
// finding, and a scratch file for the readers that take a path.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace tavren::fuzz {

inline std::string_view input_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken property: says which and what was seen, then aborts, so that libFuzzer keeps the input
// as a finding.
[[noreturn]] inline void fail(std::string_view property, std::string_view seen = {}) {
  std::fprintf(stderr, "\nproperty broken: %.*s\n", static_cast<int>(property.size()), property.data());
  if (!seen.empty()) std::fprintf(stderr, "seen: %.*s\n", static_cast<int>(seen.size()), seen.data());
  std::abort();
}

inline void check(bool holds, std::string_view property, std::string_view seen = {}) {
  if (!holds) fail(property, seen);
}

// Two texts that must be equal; both are shown when they are not.
inline void check_equal(std::string_view first, std::string_view second, std::string_view property) {
  if (first != second) fail(property, std::string(first) + "\n  vs: " + std::string(second));
}

// A JSON value as text for a message, whatever bytes its strings hold.
inline std::string shown(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}
inline std::string shown(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// One file in a folder of this process's own, removed when the process ends: the readers of state
// files are fuzzed through the file system, as they read in use.
class ScratchFile {
 public:
  explicit ScratchFile(std::string_view name) : path_(folder_ / name) {}

  const std::filesystem::path& path() const { return path_; }

  // Replaces the file's content.
  void write(std::string_view content) const {
    std::ofstream file(path_, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!file) fail("the scratch file can be written");
  }

 private:
  testing::TempDir folder_;
  std::filesystem::path path_;
};

}  // namespace tavren::fuzz
