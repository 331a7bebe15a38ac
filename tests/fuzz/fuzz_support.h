#pragma once

// What the fuzz targets share: the input as text, checks that turn a broken property into a
// finding, and a scratch file for the readers that take a path.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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

// nlohmann's reader as a plain acceptor, which keeps the code of the error that stopped it.
class JsonAcceptor : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) override {
    error_id = error.id;
    return false;
  }
  int error_id = 0;
};

// Whether nlohmann's reader takes the text as JSON; none when it stops at a number beyond a
// double's range ("number overflow"), which the JSON grammar allows and the hook proxy keeps as
// its text.
inline std::optional<bool> nlohmann_accepts(std::string_view text) {
  JsonAcceptor acceptor;
  if (nlohmann::json::sax_parse(text.begin(), text.end(), &acceptor)) return true;
  if (acceptor.error_id == 406) return std::nullopt;
  return false;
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
