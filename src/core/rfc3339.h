#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavren {

// A UTC time read from RFC 3339 text: whole seconds since 1970 and the fraction of the second.
// Every time the format can write (years 0000 to 9999, with any offset) fits; a count of
// nanoseconds since 1970 would only reach from 1677 to 2262.
struct UtcTime {
  std::chrono::sys_seconds seconds;
  std::chrono::nanoseconds fraction{0};  // 0 to 999'999'999

  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// The time of the system clock as a UtcTime.
UtcTime utc_time(std::chrono::system_clock::time_point time);

// The time from `earlier` to `later` in whole seconds, truncated toward zero; negative when
// `later` comes first.
std::chrono::seconds whole_seconds_between(const UtcTime& earlier, const UtcTime& later);

// A UTC time as RFC 3339 text with whole seconds (the fraction dropped) and the suffix "Z",
// for example "2025-03-01T09:30:00Z".
std::string format_rfc3339_utc(std::chrono::system_clock::time_point time);

// Reads an RFC 3339 date and time: "T", "t" or a space between date and time, an optional
// fraction of a second, and "Z", "z" or a numeric offset, which is honoured. Nothing when the
// text is not such a time or names an impossible date or time of day.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace tavren
