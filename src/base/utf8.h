#pragma once

// UTF-8 as the Unicode standard defines it: well-formed sequences only (no overlong forms, no
// surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavren {

// Length of the well-formed UTF-8 sequence that starts at `position`, or 0 when the bytes there
// are not one (or `position` is past the end).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t position);

// The code point of the well-formed sequence of `length` bytes (utf8_sequence_length) at `position`.
char32_t utf8_code_point(std::string_view bytes, std::size_t position, std::size_t length);

bool is_valid_utf8(std::string_view bytes);

// The bytes decoded as UTF-8: each maximal ill-formed subsequence becomes one U+FFFD, valid
// sequences pass through unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// The path that UTF-8 text names, on every system. (A path made from a plain string reads it in the
// system's narrow encoding, which on Windows is the ANSI code page, not UTF-8.)
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace tavren
