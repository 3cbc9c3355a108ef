/*
 * Turns unix seconds into date and clock text in the machine's time zone, each helper starting
 * from the broken-down time that localTm returns.
 */
#include "local_time.h"

#include <ctime>

#include <fmt/format.h>

namespace kestrune::devcenter {

namespace {
std::tm localTm(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}
}  // namespace

std::string localDate(int64_t now, int daysAgo) {
  std::tm tm = localTm(now);
  // Step by calendar days at noon, so a daylight-saving change cannot skip a date.
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  // May drop to zero or below: 1 March less one day is day 0, which mktime rewrites as the last
  // day of February.
  tm.tm_mday -= daysAgo;
  // Lets mktime work out daylight saving for the target date.
  tm.tm_isdst = -1;
  std::mktime(&tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

int64_t secondsIntoLocalDay(int64_t now) {
  std::tm tm = localTm(now);
  return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

std::string localHourLabel(int64_t ts) {
  std::tm tm = localTm(ts);
  return fmt::format("{:02}:00", tm.tm_hour);
}

std::string localClock(int64_t now) {
  std::tm tm = localTm(now);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace kestrune::devcenter
