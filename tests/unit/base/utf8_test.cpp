/*
 * Checks the UTF-8 and ASCII text helpers against tables of raw bytes. The UTF-8 tests cover lossy
 * decoding, validity, trimming and the step from bytes to a code point; the ASCII tests cover case
 * changes and hex digits. Many rows sit on the edge of a rule, such as the last code point or the
 * byte just outside a digit range.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "base/unicode_text.h"

namespace tavren {
namespace {

// The UTF-8 form of U+FFFD, the replacement character.
constexpr std::string_view fffd = "\xEF\xBF\xBD";

std::string replaced(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const auto part : parts) text += part;
  return text;
}

TEST(Utf8, LossyConversionReplacesEachMaximalIllFormedSubsequence) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // A run of bytes that could still have begun a valid sequence is replaced once; a byte that
  // can't continue the run starts a new one. E2 82 is a good beginning, so it costs one mark.
  // After ED only 80 to 9F may follow, so ED A0 80 costs three, and F4 90 80 80 costs four in the
  // same way.
  const Case cases[] = {
      {"ascii and valid multi-byte pass", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
      {"lone continuation byte", "a\x80z", replaced({"a", fffd, "z"})},
      {"invalid lead bytes one each", "\xC0\xC1\xF5\xFF", replaced({fffd, fffd, fffd, fffd})},
      {"overlong two-byte form", "\xC0\xAF", replaced({fffd, fffd})},
      {"surrogate encoded", "\xED\xA0\x80", replaced({fffd, fffd, fffd})},
      {"truncated three-byte then ascii", "\xE2\x82z", replaced({fffd, "z"})},
      {"truncated four-byte at end", "x\xF0\x9F\x98", replaced({"x", fffd})},
      {"above U+10FFFF", "\xF4\x90\x80\x80", replaced({fffd, fffd, fffd, fffd})},
      {"nul byte is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << c.name;
    EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.input))) << c.name;
    // Ties the two functions together: input is valid exactly when lossy decoding leaves it
    // unchanged.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.name;
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Trimming has to go by whole code points. U+2028 and U+200B both begin with the bytes E2 80,
  // yet the first is white space and goes while the second stays.
  const Case cases[] = {
      {"ascii space tab and line ends", " \t\r\n Stop \v\f", "Stop"},
      {"no-break space and ideographic space", "\xC2\xA0Stop\xE3\x80\x80", "Stop"},
      {"next line and line separator", "\xC2\x85Stop\xE2\x80\xA8", "Stop"},
      {"zero width space is not white space", "\xE2\x80\x8BStop", "\xE2\x80\x8BStop"},
      {"inner space kept", " a b ", "a b"},
      {"only white space", " \xC2\xA0 ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_white_space(c.input), c.expected) << c.name;
}

TEST(Utf8, SequenceLengthAndCodePoint) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t length;  // of the sequence at the start; 0 when it is not well-formed
    char32_t code_point;
  };
  // For C3 A9 the payload bits are 3 and 0x29, so the code point is 3 * 64 + 41 = 0xE9. In rows
  // with length 0 the code point is only filler.
  const Case cases[] = {
      {"ascii", "A", 1, U'A'},
      {"two bytes", "\xC3\xA9", 2, U'\u00E9'},
      {"three bytes", "\xE2\x82\xAC", 3, U'\u20AC'},
      {"four bytes", "\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"largest", "\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      {"truncated", "\xE2\x82", 0, 0},
      {"overlong", "\xE0\x80\x80", 0, 0},
      {"surrogate", "\xED\xBF\xBF", 0, 0},
      {"continuation first", "\x80", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_sequence_length(c.bytes, 0), c.length) << c.name;
    // The code point is read only with a length that the first function reported as well-formed.
    if (c.length != 0) {
      EXPECT_EQ(utf8_code_point(c.bytes, 0, c.length), c.code_point) << c.name;
    }
  }
  // An offset equal to the size gives 0, the same answer as for a malformed sequence, so a caller
  // that steps by the length must check for the end itself.
  EXPECT_EQ(utf8_sequence_length("a", 1), 0u) << "past the end";
}

TEST(Ascii, OnlyAsciiLettersChangeCase) {
  // The characters @ [ ` and { lie directly beside the two letter ranges, so a range that is off
  // by one would change them.
  EXPECT_EQ(ascii_lower("Content-LENGTH: 12 \xC3\x89t\xC3\xA9 @[`{"), "content-length: 12 \xC3\x89t\xC3\xA9 @[`{");
  EXPECT_TRUE(equals_ignoring_ascii_case("Identity", "iDENTITY"));
  EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\x89", "\xC3\xA9")) << "no case folding beyond ASCII";
  EXPECT_FALSE(equals_ignoring_ascii_case("identity", "identit"));
  // These differ only in bit 0x20, just as A and a do, so a comparison that merely masks that bit
  // would call them equal. The É and é pair above differs by the same bit in its second byte.
  EXPECT_FALSE(equals_ignoring_ascii_case("@", "`"));
}

TEST(Ascii, HexTextIsExactlyItsLengthOfHexDigitsInEitherCase) {
  struct Case {
    std::string_view text;
    std::size_t length;
    bool hex;
  };
  // The full-width digit takes three bytes and is asked for with length 3, so the length matches
  // and only the byte values can refuse it.
  const Case cases[] = {
      {"0123456789abcdefABCDEF", 22, true},
      {"", 0, true},
      {"0a", 3, false},              // shorter than asked
      {"0a1", 2, false},             // longer than asked
      {"/:@G`g", 6, false},          // the bytes next to each range of digits
      {"\xEF\xBC\x91", 3, false},  // a full-width digit one
  };
  for (const auto& test : cases) EXPECT_EQ(is_ascii_hex(test.text, test.length), test.hex) << test.text;
}

}  // namespace
}  // namespace tavren
