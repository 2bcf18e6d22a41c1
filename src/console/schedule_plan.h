#pragma once

#include <string>
#include <vector>

#include "absl/time/time.h"
#include "daemon/schedule.h"

namespace ostrel {

// The breakdown of the time left before a run: "  - D 天 H 小时 M 分钟",
// "  - H 小时 M 分钟" or "  - M 分钟" (whole units, line break included).
std::string timeDetailsLine(absl::Duration remaining);

// The plan of the coming week: seven lines "  YYYY-MM-DD Weekday: HH:MM:SS\n",
// the first for `next` itself, each further one a calendar day later in
// next's zone at the same wall-clock time (so a daylight-saving change moves
// the gap, not the clock time).
std::vector<std::string> sevenDayPlan(const NextRunTime& next);

}  // namespace ostrel
