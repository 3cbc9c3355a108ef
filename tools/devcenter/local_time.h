// Local calendar helpers of the simulator (the client pads its charts by the
// machine's local dates, so the simulated days follow the same zone).
#pragma once

#include <cstdint>
#include <string>

namespace kestrune::devcenter {

// The local date `daysAgo` calendar days before `now`, as YYYY-MM-DD.
std::string localDate(int64_t now, int daysAgo);
// Seconds since local midnight.
int64_t secondsIntoLocalDay(int64_t now);
// "HH:00" of the local hour that holds `ts`.
std::string localHourLabel(int64_t ts);
// "HH:MM:SS" local time, for the request log.
std::string localClock(int64_t now);

}  // namespace kestrune::devcenter
