/*
 * Builds escaped copies in one pass over the bytes, so the escapes written are not escaped again.
 */
#include "base/text_escapes.h"

namespace tavren {
namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";

constexpr bool is_ascii_alphanumeric(unsigned char byte) {
  return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
}

}  // namespace

std::string escape_html_attribute(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&quot;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string escape_bytes(std::string_view text, std::string_view marks, std::string_view prefix, bool keep_non_ascii) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed; without the cast, bytes above 0x7f would be negative and give
    // wrong digit indexes.
    const auto byte = static_cast<unsigned char>(c);
    if (is_ascii_alphanumeric(byte) || (keep_non_ascii && byte > 0x7f) || marks.find(c) != std::string_view::npos) {
      escaped += c;
    } else {
      escaped += prefix;
      // High half first: "/" is 0x2f, so the indexes are 2 and 15 and the prefix "%" gives "%2f".
      escaped += hex_digits[byte >> 4];
      escaped += hex_digits[byte & 0xf];
    }
  }
  return escaped;
}

}  // namespace tavren
