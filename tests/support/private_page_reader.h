#pragma once

// Reads a private page (platform/private_page.h) the way a browser follows it: the address its
// script replaces the page with.

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace tavren::testing {

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text with every escape of the prefix followed by two hexadecimal digits decoded.
inline std::string decode_escapes(std::string_view text, std::string_view prefix) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t digits = i + prefix.size();
    if (text.substr(i, prefix.size()) == prefix && digits + 1 < text.size() && hex_value(text[digits]) >= 0 &&
        hex_value(text[digits + 1]) >= 0) {
      decoded += static_cast<char>(hex_value(text[digits]) * 16 + hex_value(text[digits + 1]));
      i = digits + 1;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// The address the page at the "file://" address sends the browser on to; none when there is no
// such page.
inline std::optional<std::string> address_behind_page(std::string_view file_address) {
  constexpr std::string_view scheme = "file://";
  if (!file_address.starts_with(scheme)) return std::nullopt;
  std::ifstream in(decode_escapes(file_address.substr(scheme.size()), "%"), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const std::string page = text.str();
  constexpr std::string_view start = "location.replace(\"";
  const auto begin = page.find(start);
  if (begin == std::string::npos) return std::nullopt;
  const auto end = page.find('"', begin + start.size());
  if (end == std::string::npos) return std::nullopt;
  return decode_escapes(std::string_view(page).substr(begin + start.size(), end - begin - start.size()), "\\u00");
}

// The browser's address in an opener command of a private page: the address behind the page its
// last argument names; none when that is no such page.
template <typename Command>
std::optional<std::string> address_behind_command(const Command& command) {
  if (command.arguments.empty()) return std::nullopt;
  return address_behind_page(command.arguments.back());
}

// A fresh private runtime directory for one scope, so that the process's private pages are
// written there and not in the user's own.
class ScopedRuntimeDirectory {
 public:
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  TempDir folder_;
  ScopedVariable variable_{"XDG_RUNTIME_DIR", folder_.path().string()};
};

}  // namespace tavren::testing
