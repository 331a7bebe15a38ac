#pragma once

#include <chrono>
#include <string>

namespace tavren {

// The time of an update record (Core update state, managed pointer, Desktop update check): UTC
// RFC 3339 with the numeric offset "+00:00" (never "Z") and the fraction of the second in the
// fewest of 3, 6 or 9 digits that hold it exactly, none when it is zero; for example
// "2025-01-02T03:04:05.123456700+00:00".
std::string format_update_timestamp(std::chrono::system_clock::time_point time);

}  // namespace tavren
