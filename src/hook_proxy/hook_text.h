#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavren::hook_proxy {

// Length of the well-formed UTF-8 sequence that starts at `position`, or 0 when the bytes there
// are not one (overlong forms, surrogates and code points above U+10FFFF are not well-formed).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t position);

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text: each maximal ill-formed subsequence becomes one U+FFFD, valid
// sequences pass through unchanged.
std::string to_utf8_lossy(std::string_view bytes);

// The text without the Unicode white space (the White_Space property) around it.
std::string_view trim_white_space(std::string_view text);

// ASCII letters lowered, every other byte unchanged.
std::string ascii_lower(std::string_view text);

bool equals_ignoring_ascii_case(std::string_view left, std::string_view right);

}  // namespace tavren::hook_proxy
