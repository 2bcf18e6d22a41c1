#pragma once

#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "core/config.h"
#include "core/error.h"

namespace ostrel {

// A run time together with the zone it was computed in; callers show it in
// that zone.
struct NextRunTime {
  absl::Time Time;
  absl::TimeZone Zone;
};

// The zone a schedule names: empty or "Local" is `local`, "UTC" is UTC, any
// other text an IANA zone name (a file path is not a zone name). Errors say
// which name could not be loaded.
Result<absl::TimeZone> loadScheduleZone(std::string_view name, absl::TimeZone local);

// The next run strictly after now: today's date in the schedule's zone at
// Hour:Minute:00, or the same wall-clock time on a later date (a calendar-day
// step, 23 or 25 hours across a daylight-saving change). Hour and minute
// beyond their ranges are carried by the calendar (hour 24 is 00:00 of the
// next day); negative ones too, and the result is still after now. A
// wall-clock time that a daylight-saving change skips or repeats resolves to
// the earlier of its two readings. A zone that cannot be loaded is logged
// ("加载时区失败: ...，使用本地时区") on every call and the local zone used.
// `Enabled` is not consulted.
NextRunTime calculateNextRunTime(const ScheduleConfig& schedule);

// The same with an explicit current time and local zone.
NextRunTime calculateNextRunTime(const ScheduleConfig& schedule, absl::Time now,
                                 absl::TimeZone local);

// The first run time strictly after `now` that falls on the date of `now` in
// `zone` plus `firstDay` calendar days, or later. calculateNextRunTime is
// this with firstDay 0.
absl::Time runTimeFromDay(const ScheduleConfig& schedule, absl::TimeZone zone, absl::Time now,
                          int firstDay);

}  // namespace ostrel
