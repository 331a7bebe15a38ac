/*
 * Checks the UTF-8 helpers: lossy conversion, validation and trimming. Conversion and validation
 * are tested against each other, since text is valid exactly when conversion leaves it unchanged.
 */
#include "hook_proxy/hook_text.h"

#include <gtest/gtest.h>

namespace tavren::hook_proxy {
namespace {

// The UTF-8 form of U+FFFD, the replacement character.
constexpr std::string_view fffd = "\xEF\xBF\xBD";

std::string replaced(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const auto part : parts) text += part;
  return text;
}

TEST(HookText, LossyConversionReplacesEachMaximalIllFormedSubsequence) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // One replacement stands for the longest prefix that could still begin a valid character. E2 82
  // is such a prefix and gives one, but A0 can't follow ED, so ED A0 80 gives three.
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
    EXPECT_EQ(to_utf8_lossy(c.input), c.expected) << c.name;
    EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.input))) << c.name;
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.name;
  }
}

TEST(HookText, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Trimming must remove whole characters: the no-break space is the two bytes C2 A0. U+200B
  // stays, because Unicode does not class it as white space.
  const Case cases[] = {
      {"ascii space tab and line ends", " \t\r\n Stop \v\f", "Stop"},
      {"no-break space and ideographic space", "\xC2\xA0Stop\xE3\x80\x80", "Stop"},
      {"next line and line separator", "\xC2\x85Stop\xE2\x80\xA8", "Stop"},
      {"zero width space is not white space", "\xE2\x80\x8BStop", "\xE2\x80\x8BStop"},
      {"inner space kept", " a b ", "a b"},
      {"only white space", " \xC2\xA0 ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.input), c.expected) << c.name;
}

}  // namespace
}  // namespace tavren::hook_proxy
