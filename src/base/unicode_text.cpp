#include "base/unicode_text.h"

#include "base/utf8.h"

namespace tavren {
namespace {

struct Decoded {
  char32_t character;
  std::size_t length;  // bytes taken; one for a byte that starts no well-formed sequence
  bool valid;
};

// The character at `position` (which is inside the text). A byte that starts no well-formed
// sequence is taken alone; it counts as no white space, and neither do the continuation bytes
// after it, since none of them starts a sequence.
Decoded decode_at(std::string_view text, std::size_t position) {
  const std::size_t length = utf8_sequence_length(text, position);
  if (length == 0) return {0, 1, false};
  return {utf8_code_point(text, position, length), length, true};
}

bool is_white_space_at(const Decoded& decoded) { return decoded.valid && is_unicode_white_space(decoded.character); }

}  // namespace

bool is_unicode_white_space(char32_t character) {
  switch (character) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return character >= 0x2000 && character <= 0x200A;
  }
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Decoded decoded = decode_at(text, start);
    if (!is_white_space_at(decoded)) break;
    start += decoded.length;
  }
  // Scan forward from the start so that each character is decoded from its lead byte; remember
  // where the last non-space character ends.
  std::size_t end = start;
  for (std::size_t position = start; position < text.size();) {
    const Decoded decoded = decode_at(text, position);
    position += decoded.length;
    if (!is_white_space_at(decoded)) end = position;
  }
  return text.substr(start, end - start);
}

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  constexpr std::size_t no_word = std::string_view::npos;
  std::vector<std::string_view> words;
  std::size_t word_start = no_word;
  std::size_t position = 0;
  while (position < text.size()) {
    const Decoded decoded = decode_at(text, position);
    const bool space = is_white_space_at(decoded);
    if (space && word_start != no_word) {
      words.push_back(text.substr(word_start, position - word_start));
      word_start = no_word;
    } else if (!space && word_start == no_word) {
      word_start = position;
    }
    position += decoded.length;
  }
  if (word_start != no_word) words.push_back(text.substr(word_start));
  return words;
}

}  // namespace tavren
