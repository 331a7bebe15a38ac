#pragma once

// Escapes for text put into markup and addresses.

#include <string>
#include <string_view>

namespace tavren {

// Text for an HTML attribute value in double quotes: "&", "\"", "<" and ">" as character
// references.
std::string escape_html_attribute(std::string_view text);

// Every byte but the ASCII letters and digits, the marks given and (with `keep_non_ascii`) the
// bytes above 0x7f as the prefix followed by its two lower-case hexadecimal digits ("%" gives
// percent-encoding).
std::string escape_bytes(std::string_view text, std::string_view marks, std::string_view prefix, bool keep_non_ascii);

}  // namespace tavren
