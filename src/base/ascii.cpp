/*
 * Lowers, compares and checks text byte by byte, independent of the locale; non-ASCII bytes must
 * match exactly.
 */
#include "base/ascii.h"

namespace tavren {

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = ascii_lower(c);
  return lowered;
}

bool equals_ignoring_ascii_case(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t index = 0; index < left.size(); ++index) {
    if (ascii_lower(left[index]) != ascii_lower(right[index])) return false;
  }
  return true;
}

bool is_ascii_hex(std::string_view text, std::size_t length) {
  // The length must match exactly, so empty text passes only for a length of zero.
  if (text.size() != length) return false;
  for (const char c : text) {
    if (!is_ascii_hex_digit(c)) return false;
  }
  return true;
}

}  // namespace tavren
