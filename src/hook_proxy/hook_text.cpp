/*
 * Checks and repairs UTF-8, trims Unicode white space and compares ASCII without regard to case.
 * The rules for well-formed sequences live in scan_sequence alone; the length, validity and repair
 * functions rest on it, and trimming decodes a sequence only after it was found complete. The
 * functions work on byte positions and share no state.
 */
#include "hook_proxy/hook_text.h"

#include <cstdint>

namespace tavren::hook_proxy {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

std::uint8_t byte_at(std::string_view bytes, std::size_t position) {
  return static_cast<std::uint8_t>(bytes[position]);
}

// How many bytes of a sequence starting at `position` are a valid prefix: the whole sequence
// when complete, else the maximal valid prefix (at least 1), which stands for one ill-formed
// subsequence. Sets `complete` when the whole sequence is well-formed.
std::size_t scan_sequence(std::string_view bytes, std::size_t position, bool& complete) {
  complete = false;
  const std::uint8_t lead = byte_at(bytes, position);
  if (lead < 0x80) {
    complete = true;
    return 1;
  }
  std::size_t length = 0;
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Only the second byte needs a narrower range. E0 9F would spell a code point below U+0800 in
    // three bytes, an overlong form, and ED A0 would begin the surrogates at U+D800.
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // In the same way F0 8F would be overlong, and F4 90 would start at U+110000, past the last
    // code point.
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    // A continuation byte, C0, C1 or F5 to FF cannot start a sequence, so it counts as an
    // ill-formed piece of one byte.
    return 1;
  }
  std::size_t taken = 1;
  while (taken < length) {
    if (position + taken >= bytes.size()) return taken;
    const std::uint8_t next = byte_at(bytes, position + taken);
    const std::uint8_t low = taken == 1 ? second_low : 0x80;
    const std::uint8_t high = taken == 1 ? second_high : 0xBF;
    // The offending byte is not counted, as it may start a sequence itself: E2 82 41 gives 2 here,
    // and the next scan reads 41 as a plain "A".
    if (next < low || next > high) return taken;
    ++taken;
  }
  complete = true;
  return length;
}

bool is_white_space(char32_t code_point) {
  return (code_point >= 0x09 && code_point <= 0x0D) || code_point == 0x20 || code_point == 0x85 ||
         code_point == 0xA0 || code_point == 0x1680 || (code_point >= 0x2000 && code_point <= 0x200A) ||
         code_point == 0x2028 || code_point == 0x2029 || code_point == 0x202F || code_point == 0x205F ||
         code_point == 0x3000;
}

char32_t decode_at(std::string_view text, std::size_t position, std::size_t length) {
  const std::uint8_t lead = byte_at(text, position);
  if (length == 1) return lead;
  // Needs a complete sequence of this length. The mask keeps the lead's payload bits: for length 3
  // it is 0x0F, so E3 80 80 goes from 0x3 to 0xC0 to 0x3000.
  char32_t code_point = lead & (0xFF >> (length + 1));
  for (std::size_t index = 1; index < length; ++index) {
    code_point = (code_point << 6) | (byte_at(text, position + index) & 0x3F);
  }
  return code_point;
}

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t position) {
  if (position >= bytes.size()) return 0;
  bool complete = false;
  const std::size_t length = scan_sequence(bytes, position, complete);
  return complete ? length : 0;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t position = 0;
  while (position < bytes.size()) {
    // Runs of ASCII are the common case.
    if (byte_at(bytes, position) < 0x80) {
      ++position;
      continue;
    }
    const std::size_t length = utf8_sequence_length(bytes, position);
    if (length == 0) return false;
    position += length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size() + 16);
  std::size_t position = 0;
  while (position < bytes.size()) {
    bool complete = false;
    const std::size_t length = scan_sequence(bytes, position, complete);
    if (complete) {
      text.append(bytes.substr(position, length));
    } else {
      text.append(replacement_character);
    }
    // An incomplete scan still returns at least 1, so the loop always moves forward.
    position += length;
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  // The text is valid UTF-8 wherever this is used; an ill-formed byte ends the trimming.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = utf8_sequence_length(text, begin);
    if (length == 0 || !is_white_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Walks back over continuation bytes to find where the last sequence starts, without passing
    // `begin`.
    std::size_t start = end - 1;
    while (start > begin && (byte_at(text, start) & 0xC0) == 0x80) --start;
    const std::size_t length = utf8_sequence_length(text, start);
    // The sequence must reach exactly to `end`. For a tail of 20 80 the walk stops at the 20,
    // whose length is 1 and not 2, so the stray byte stops the trimming.
    if (length != end - start || !is_white_space(decode_at(text, start, length))) break;
    end = start;
  }
  // Text of nothing but white space leaves `begin` at its end and gives an empty view. The result
  // points into the caller's bytes and must not outlive them.
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = ascii_lower_char(c);
  return lowered;
}

bool equals_ignoring_ascii_case(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t index = 0; index < left.size(); ++index) {
    if (ascii_lower_char(left[index]) != ascii_lower_char(right[index])) return false;
  }
  return true;
}

}  // namespace tavren::hook_proxy
