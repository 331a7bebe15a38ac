/*
 * Checks and decodes UTF-8 through a single scanner that reports how many bytes belong together at
 * a position and whether they form a whole sequence. The length query turns that answer into a
 * length or 0, the validity check walks a text with it, and the lossy decoder copies whole
 * sequences and swaps broken ones for the replacement character. No state is kept between calls.
 */
#include "base/utf8.h"

#include <cstdint>

namespace tavren {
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
  // The second byte has a narrower range after four leads: E0 and F0 raise the low bound to shut
  // out overlong forms, ED lowers the high bound to shut out surrogates, F4 to stop at U+10FFFF.
  // For ED A0 80, A0 is above 9F, so the scan gives 1 and incomplete.
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    // A stray continuation byte (80 to BF), C0, C1 or F5 to FF cannot start a sequence and counts
    // as one ill-formed byte.
    return 1;
  }
  std::size_t taken = 1;
  while (taken < length) {
    if (position + taken >= bytes.size()) return taken;
    const std::uint8_t next = byte_at(bytes, position + taken);
    const std::uint8_t low = taken == 1 ? second_low : 0x80;
    const std::uint8_t high = taken == 1 ? second_high : 0xBF;
    if (next < low || next > high) return taken;
    ++taken;
  }
  complete = true;
  return length;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t position) {
  if (position >= bytes.size()) return 0;
  bool complete = false;
  const std::size_t length = scan_sequence(bytes, position, complete);
  return complete ? length : 0;
}

char32_t utf8_code_point(std::string_view bytes, std::size_t position, std::size_t length) {
  const std::uint8_t lead = byte_at(bytes, position);
  if (length == 1) return lead;
  // The shift drops the lead's length bits. For E2 82 AC the mask is 0xFF >> 4 = 0x0F, leaving 2;
  // the loop then gives 0x82 and 0x20AC.
  char32_t code_point = lead & (0xFF >> (length + 1));
  for (std::size_t index = 1; index < length; ++index) {
    code_point = (code_point << 6) | (byte_at(bytes, position + index) & 0x3F);
  }
  return code_point;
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

std::string decode_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string text;
  // A replacement takes three bytes and may stand for a single one, so the result can outgrow the
  // input.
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
    // The scanner gives at least 1 even for a broken sequence, so the loop moves on.
    position += length;
  }
  return text;
}

}  // namespace tavren
