// RFC 3339 times: the reader (parse_rfc3339) and the Desktop's two ways of writing a time
// (format_rfc3339_utc for snapshots, format_update_timestamp for update records). The input is up
// to two times, one per line.
//
// Properties: a time read has a fraction under one second; within the system clock's range, both
// written forms read back as the same time (whole seconds for the snapshot form), and a time
// already in the snapshot form is written as its own text; whole seconds between two times
// reverse with their order and are zero for a time and itself, however far apart the years.

#include <chrono>

#include "core/rfc3339.h"
#include "fuzz/fuzz_support.h"
#include "updates/update_time.h"

namespace {

using tavren::UtcTime;
using tavren::fuzz::check;
using tavren::fuzz::check_equal;

// Safely inside the nanosecond clock: 1678 to 2261.
bool fits_the_system_clock(const UtcTime& time) {
  const auto seconds = time.seconds.time_since_epoch().count();
  return seconds > -9'200'000'000LL && seconds < 9'200'000'000LL;
}

bool is_snapshot_form(std::string_view text) {
  if (text.size() != 20 || text[19] != 'Z' || text[10] != 'T') return false;
  for (const std::size_t index : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u}) {
    if (text[index] < '0' || text[index] > '9') return false;
  }
  return text[4] == '-' && text[7] == '-' && text[13] == ':' && text[16] == ':' && text.substr(17, 2) != "60";
}

void check_one(std::string_view text, const UtcTime& time) {
  check(time.fraction >= std::chrono::nanoseconds::zero() && time.fraction < std::chrono::seconds(1),
        "the fraction is under one second", text);
  check(tavren::whole_seconds_between(time, time) == std::chrono::seconds::zero(), "no time passes from a time to itself",
        text);
  if (!fits_the_system_clock(time)) return;
  const auto instant = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(time.seconds.time_since_epoch() + time.fraction));
  check(tavren::utc_time(instant) == time, "a time on the system clock is the same time", text);
  const std::string record = tavren::format_update_timestamp(instant);
  check(tavren::parse_rfc3339(record) == time, "an update record's time reads back exactly", record);
  const std::string snapshot = tavren::format_rfc3339_utc(instant);
  check(tavren::parse_rfc3339(snapshot) == UtcTime{time.seconds}, "a snapshot's time reads back in whole seconds",
        snapshot);
  if (is_snapshot_form(text)) check_equal(snapshot, text, "a time in the snapshot form is written as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = tavren::fuzz::input_text(data, size);
  const auto end = text.find('\n');
  const std::string_view first_text = text.substr(0, end);
  const std::string_view second_text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

  const auto first = tavren::parse_rfc3339(first_text);
  const auto second = tavren::parse_rfc3339(second_text);
  if (first) check_one(first_text, *first);
  if (second) check_one(second_text, *second);
  if (first && second) {
    const auto forward = tavren::whole_seconds_between(*first, *second);
    check(forward == -tavren::whole_seconds_between(*second, *first), "the time between reverses with its order",
          text);
    check((forward > std::chrono::seconds::zero()) <= (*first < *second), "a later time is after", text);
  }
  return 0;
}
