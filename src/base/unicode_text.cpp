#include "base/unicode_text.h"

#include <cstdint>
#include <optional>

namespace tavren {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

struct Decoded {
  char32_t character;
  std::size_t length;  // bytes taken; for an invalid sequence, the bytes of its maximal prefix
  bool valid;
};

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes one character at the start of the text (which is not empty), following the
// well-formed byte sequences of the Unicode standard (no overlongs, no surrogates, at most
// U+10FFFF). An invalid sequence reports the length of its maximal well-formed prefix (at least
// one byte), which is what one replacement character stands for.
Decoded decode_one(std::string_view text) {
  const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length = 0;
  char32_t character = 0;
  unsigned char second_low = 0x80, second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    character = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    character = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    character = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return {0, 1, false};
  }

  for (std::size_t index = 1; index < length; ++index) {
    if (index >= text.size()) return {0, index, false};
    const unsigned char next = byte(index);
    const bool in_range = index == 1 ? (next >= second_low && next <= second_high) : is_continuation(next);
    if (!in_range) return {0, index, false};
    character = (character << 6) | (next & 0x3F);
  }
  return {character, length, true};
}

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
    const Decoded decoded = decode_one(text.substr(start));
    if (!decoded.valid || !is_unicode_white_space(decoded.character)) break;
    start += decoded.length;
  }
  // Scan forward from the start so that each character is decoded from its lead byte; remember
  // where the last non-space character ends.
  std::size_t end = start;
  for (std::size_t position = start; position < text.size();) {
    const Decoded decoded = decode_one(text.substr(position));
    position += decoded.length;
    if (!decoded.valid || !is_unicode_white_space(decoded.character)) end = position;
  }
  return text.substr(start, end - start);
}

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::optional<std::size_t> word_start;
  std::size_t position = 0;
  while (position < text.size()) {
    const Decoded decoded = decode_one(text.substr(position));
    const bool space = decoded.valid && is_unicode_white_space(decoded.character);
    if (space && word_start) {
      words.push_back(text.substr(*word_start, position - *word_start));
      word_start.reset();
    } else if (!space && !word_start) {
      word_start = position;
    }
    position += decoded.length;
  }
  if (word_start) words.push_back(text.substr(*word_start));
  return words;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t position = 0;
  while (position < bytes.size()) {
    const Decoded decoded = decode_one(bytes.substr(position));
    if (decoded.valid) {
      text.append(bytes.substr(position, decoded.length));
    } else {
      text.append(replacement_character);
    }
    position += decoded.length;
  }
  return text;
}

}  // namespace tavren
