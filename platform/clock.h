// The BIOS tick (18.2065 Hz) on a monotonic clock, the time-slice release,
// and today's date in local time.
#pragma once

#include <cstdint>
#include <string>

namespace stormhold {

uint16_t TickCount();     // wraps like the BIOS word at 0040:006C
void ReleaseTimeSlice();  // a short sleep, a few milliseconds

struct DosDate {
  int year;     // e.g. 2026
  int month;    // 1-12
  int day;      // 1-31
  int weekday;  // 0 = Sunday
};
DosDate TodayDate();

// Milliseconds on the monotonic clock, for progress drawn a few times a second.
int64_t MonotonicMillis();

// Now in local time as strftime writes it with `format` (at most 63 bytes).
std::string LocalTimeText(const char* format);

}  // namespace stormhold
