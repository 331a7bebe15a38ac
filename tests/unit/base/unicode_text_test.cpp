/*
 * Pins down how UTF-8 text is decoded, split, trimmed and tested for blankness, with the edge
 * cases written as raw bytes.
 */
#include "base/unicode_text.h"
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace tavren {
namespace {

TEST(UnicodeText, DecodesLossilyWithOneReplacementPerMaximalInvalidSequence) {
  const std::string replacement = "\xEF\xBF\xBD";
  // E2 82 begins a valid three-byte character, so the pair gives one replacement. ED A0 can begin
  // none, so each byte of ED A0 80 gives its own.
  const struct {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + replacement + "b"},
      {"\xC0\xAF", replacement + replacement},             // overlong lead bytes
      {"\xE2\x82", replacement},                           // truncated at the end
      {"\xE2\x82x", replacement + "x"},                    // truncated before a character
      {"\xED\xA0\x80", replacement + replacement + replacement},  // an encoded surrogate
      {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
      {"\xF0\x9F\x98", replacement},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(decode_utf8_lossy(test.bytes), test.expected) << test.bytes;
  }
}

TEST(UnicodeText, SplitsAtUnicodeWhiteSpace) {
  EXPECT_EQ(split_unicode_white_space("  orvel-tavren\t 3.0.193 \n"),
            (std::vector<std::string_view>{"orvel-tavren", "3.0.193"}));
  // U+2002 and U+0085 separate words. The literals are broken up so that a following letter is not
  // read as a hex digit.
  EXPECT_EQ(split_unicode_white_space("a\xE2\x80\x82" "b\xC2\x85" "c"), (std::vector<std::string_view>{"a", "b", "c"}));
  // U+200B has no width but is not Unicode white space, so it stays inside the word.
  EXPECT_EQ(split_unicode_white_space("a\xE2\x80\x8B" "b"), (std::vector<std::string_view>{"a\xE2\x80\x8B" "b"}));
  EXPECT_TRUE(split_unicode_white_space(" \t\r\n").empty());
  EXPECT_TRUE(split_unicode_white_space("").empty());
}

TEST(UnicodeText, TrimsAndTellsBlankTexts) {
  EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80 x y \xE2\x80\xAF"), "x y");
  // A cut-off sequence at the edge is kept, not trimmed.
  EXPECT_EQ(trim_unicode_white_space("\xE2\x80"), "\xE2\x80");
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank("\v\f\xC2\xA0"));
  EXPECT_FALSE(is_blank(" . "));
}

}  // namespace
}  // namespace tavren
