#pragma once

// UTF-8 and UTF-16 text at the edge of the Windows API, which speaks UTF-16 only.

#include <optional>
#include <string>
#include <string_view>

namespace tavren::platform::windows {

// The UTF-16 form of UTF-8 text; none when the text is not valid UTF-8.
std::optional<std::wstring> to_wide(std::string_view text);
// The UTF-8 form of UTF-16 text; none when it holds an unpaired surrogate (no lossless form).
std::optional<std::string> to_utf8(std::wstring_view text);
// The UTF-8 form with every unpaired surrogate replaced by U+FFFD.
std::string to_utf8_lossy(std::wstring_view text);

// The system's message for an error code, in UTF-8, without the trailing line break.
std::string system_message(unsigned long error);

}  // namespace tavren::platform::windows
