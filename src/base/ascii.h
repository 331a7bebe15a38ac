#pragma once

// ASCII case: only the letters A to Z and a to z change; every other byte, UTF-8 included, stays.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavren {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with its ASCII letters lowered.
std::string ascii_lower(std::string_view text);

bool equals_ignoring_ascii_case(std::string_view left, std::string_view right);

constexpr bool is_ascii_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True when the text is exactly `length` ASCII hex digits, of either case.
bool is_ascii_hex(std::string_view text, std::size_t length);

}  // namespace tavren
