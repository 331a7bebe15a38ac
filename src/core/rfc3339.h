#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavren {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// A UTC time as RFC 3339 text with whole seconds (the fraction dropped) and the suffix "Z",
// for example "2025-03-01T09:30:00Z".
std::string format_rfc3339_utc(std::chrono::system_clock::time_point time);

// Reads an RFC 3339 date and time: "T", "t" or a space between date and time, an optional
// fraction of a second, and "Z", "z" or a numeric offset, which is honoured. Nothing when the
// text is not such a time or names an impossible date or time of day.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace tavren
