/*
 * Formats times as RFC 3339 text in UTC, parses such text back, and counts whole seconds between
 * two times. The parser walks the text once from left to right, checks the date and clock ranges
 * after all of it is consumed, and then removes the offset to reach UTC. A UtcTime made here holds
 * whole seconds plus a fraction in [0, 1 s), also before 1970, and whole_seconds_between depends
 * on that range.
 */
#include "core/rfc3339.h"

#include <cstdio>

namespace tavren {
namespace {

// A read that fails leaves the position where it was, so the caller can try another alternative at
// the same place, as the parser does for the offset sign. The position never passes the end of the
// text.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Reads exactly `count` ASCII digits as a number.
  std::optional<int> digits(std::size_t count) {
    if (position_ + count > text_.size()) return std::nullopt;
    int value = 0;
    for (std::size_t index = 0; index < count; ++index) {
      const char character = text_[position_ + index];
      if (character < '0' || character > '9') return std::nullopt;
      value = value * 10 + (character - '0');
    }
    position_ += count;
    return value;
  }

  bool take(char expected) {
    if (position_ >= text_.size() || text_[position_] != expected) return false;
    ++position_;
    return true;
  }

  bool take_any_of(std::string_view choices) {
    if (position_ >= text_.size() || choices.find(text_[position_]) == std::string_view::npos) {
      return false;
    }
    ++position_;
    return true;
  }

  bool next_is_digit() const {
    return position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9';
  }
  bool at_end() const { return position_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

}  // namespace

std::string format_rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounds toward the earlier second on both sides of 1970. Half a second before the epoch gives
  // 1969-12-31T23:59:59Z, where truncation would give midnight of 1970-01-01.
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss clock{seconds - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

UtcTime utc_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Flooring keeps the fraction non-negative: -0.25 s becomes -1 s and 750,000,000 ns.
  const auto whole = floor<seconds>(time);
  return {whole, duration_cast<nanoseconds>(time - whole)};
}

std::chrono::seconds whole_seconds_between(const UtcTime& earlier, const UtcTime& later) {
  using namespace std::chrono;
  // Both fractions lie in [0, 1 s), so their difference lies in (-1 s, 1 s) and only moves the
  // result toward zero by one second when its sign differs from that of the whole seconds.
  auto whole = later.seconds - earlier.seconds;
  const auto fraction = later.fraction - earlier.fraction;
  // From 10.9 s to 12.1 s the whole seconds give 2 and the fractions -0.8, so the result is 1. The
  // reverse gives -2 and +0.8, so -1. With equal whole seconds neither line applies and the result
  // is 0.
  if (whole > seconds::zero() && fraction < nanoseconds::zero()) whole -= seconds(1);
  if (whole < seconds::zero() && fraction > nanoseconds::zero()) whole += seconds(1);
  return whole;
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  Cursor cursor(text);
  const auto year = cursor.digits(4);
  if (!year || !cursor.take('-')) return std::nullopt;
  const auto month = cursor.digits(2);
  if (!month || !cursor.take('-')) return std::nullopt;
  const auto day = cursor.digits(2);
  if (!day || !cursor.take_any_of("Tt ")) return std::nullopt;
  const auto hour = cursor.digits(2);
  if (!hour || !cursor.take(':')) return std::nullopt;
  const auto minute = cursor.digits(2);
  if (!minute || !cursor.take(':')) return std::nullopt;
  const auto second = cursor.digits(2);
  if (!second) return std::nullopt;

  nanoseconds fraction{0};
  if (cursor.take('.')) {
    if (!cursor.next_is_digit()) return std::nullopt;
    // The first digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and 50,000,000. After
    // nine digits the scale is 0 and further digits add nothing, which truncates instead of
    // rounding.
    long long scale = 100'000'000;
    while (cursor.next_is_digit()) {
      const int digit = *cursor.digits(1);
      fraction += nanoseconds(digit * scale);
      scale /= 10;  // digits beyond nanoseconds are read and dropped
    }
  }

  minutes offset{0};
  // A zone is required: text with neither a Z nor a signed offset is refused.
  if (!cursor.take_any_of("Zz")) {
    int sign = 0;
    if (cursor.take('+')) sign = 1;
    else if (cursor.take('-')) sign = -1;
    else return std::nullopt;
    const auto offset_hours = cursor.digits(2);
    if (!offset_hours || !cursor.take(':')) return std::nullopt;
    const auto offset_minutes = cursor.digits(2);
    if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
    // The sign covers hours and minutes together, so "-05:30" is -330 minutes.
    offset = minutes(sign * (*offset_hours * 60 + *offset_minutes));
  }
  if (!cursor.at_end()) return std::nullopt;

  // Two digits give at most 99, which month and day can hold, so month 13 or 31 April arrives here
  // unchanged and ok() refuses it below.
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // A second of 60 is a leap second; it is counted as the first second of the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // Whole seconds: every year from 0000 to 9999 fits, where nanoseconds would overflow.
  const sys_seconds local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second);
  // The offset says how far local time is ahead of UTC, so it is subtracted, and the date may
  // change with it: 2024-01-01T00:30:00+01:00 becomes 23:30 on 2023-12-31.
  return UtcTime{local - offset, fraction};
}

}  // namespace tavren
