/*
 * Builds UTC timestamp text by splitting a clock time into day, time of day and leftover
 * nanoseconds, then joining the printed parts with a variable-length fraction and a fixed offset.
 */
#include "updates/update_time.h"

#include <cstdio>

namespace tavren {
namespace {

constexpr const char* utc_offset = "+00:00";

// ".123", ".123456", ".123456789" or nothing, for a count of nanoseconds within one second.
std::string fraction_text(long long nanoseconds) {
  if (nanoseconds == 0) return {};
  char text[24];
  // The coarser unit goes first because whole milliseconds also pass the next test: 120'000'000
  // gives ".120", while 123'456'700 fails both and takes nine digits.
  if (nanoseconds % 1'000'000 == 0) {
    std::snprintf(text, sizeof text, ".%03lld", nanoseconds / 1'000'000);
  } else if (nanoseconds % 1'000 == 0) {
    std::snprintf(text, sizeof text, ".%06lld", nanoseconds / 1'000);
  } else {
    std::snprintf(text, sizeof text, ".%09lld", nanoseconds);
  }
  return text;
}

}  // namespace

std::string format_update_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto nanoseconds_since_epoch = time_point_cast<nanoseconds>(time);
  // Rounding down, not towards zero, keeps the remainder non-negative before 1970: half a second
  // before the epoch becomes second -1 plus 500'000'000 ns, printed as 23:59:59.500.
  const auto whole_seconds = floor<seconds>(nanoseconds_since_epoch);
  const auto day = floor<days>(whole_seconds);
  const year_month_day date{day};
  const hh_mm_ss clock{whole_seconds - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return std::string(text) + fraction_text((nanoseconds_since_epoch - whole_seconds).count()) + utc_offset;
}

}  // namespace tavren
