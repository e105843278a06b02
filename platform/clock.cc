#include "platform/clock.h"

#include <ctime>

#include "platform/syscalls.h"

namespace stormhold {

namespace {

// Ticks per second times 10000: 18.2065 Hz.
constexpr long long kTicksPer10000Seconds = 182065;

struct timespec Now() {
  struct timespec now {};
  Sys().clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

}  // namespace

uint16_t TickCount() {
  const struct timespec now = Now();
  // Kept in whole-second and nanosecond parts so that nothing overflows.
  unsigned long long scaled =
      static_cast<unsigned long long>(now.tv_sec) * kTicksPer10000Seconds +
      static_cast<unsigned long long>(now.tv_nsec) * kTicksPer10000Seconds / 1000000000ULL;
  return static_cast<uint16_t>((scaled / 10000ULL) & 0xFFFFu);
}

void ReleaseTimeSlice() {
  // An interrupted sleep is not resumed: the pause looks at the clock (and
  // at the stop signals) anyway.
  struct timespec pause = {0, 3000000};  // 3 ms
  Sys().nanosleep(&pause, nullptr);
}

DosDate TodayDate() {
  struct timespec wall {};
  Sys().clock_gettime(CLOCK_REALTIME, &wall);
  const std::time_t now = wall.tv_sec;
  struct tm local {};
  ::localtime_r(&now, &local);
  DosDate d;
  d.year = local.tm_year + 1900;
  d.month = local.tm_mon + 1;
  d.day = local.tm_mday;
  d.weekday = local.tm_wday;
  return d;
}

int64_t MonotonicMillis() {
  const struct timespec now = Now();
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string LocalTimeText(const char* format) {
  struct timespec wall {};
  Sys().clock_gettime(CLOCK_REALTIME, &wall);
  const std::time_t now = wall.tv_sec;
  struct tm local {};
  ::localtime_r(&now, &local);
  char buf[64];
  if (std::strftime(buf, sizeof buf, format, &local) == 0) return "";
  return buf;
}

}  // namespace stormhold
