#pragma once

// Unicode white space (the White_Space property) in UTF-8 text.

#include <string_view>
#include <vector>

namespace tavren {

// True for the characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t character);

// The text without leading and trailing Unicode white space. The text is read as UTF-8; bytes
// that are not valid UTF-8 count as non-space.
std::string_view trim_unicode_white_space(std::string_view text);

// True when the text is empty or holds only Unicode white space.
bool is_blank(std::string_view text);

// The words of the text, separated by runs of Unicode white space; no empty words.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

}  // namespace tavren
