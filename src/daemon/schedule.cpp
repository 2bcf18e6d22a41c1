#include "daemon/schedule.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "core/clock.h"
#include "core/log.h"

namespace ostrel {
namespace {

constexpr int64_t kMinutesPerDay = 24 * 60;

// Zone names are looked up in the zone database only: an absolute path, a
// "file:" prefix or a ".." element would make the loader read another file.
bool isZoneName(std::string_view name) {
  if (name.front() == '/' || name.find(':') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// One instant for a wall-clock time, the earlier reading where a
// daylight-saving change skips or repeats it.
absl::Time resolve(absl::TimeZone zone, absl::CivilSecond civil) {
  const absl::TimeZone::TimeInfo info = zone.At(civil);
  return std::min(info.pre, info.post);
}

// Splits n into whole units of `unit` (rounded down) and the non-negative rest.
std::pair<int64_t, int64_t> splitFloor(int64_t n, int64_t unit) {
  int64_t q = n / unit;
  int64_t r = n % unit;
  if (r < 0) {
    --q;
    r += unit;
  }
  return {q, r};
}

}  // namespace

Result<absl::TimeZone> loadScheduleZone(std::string_view name, absl::TimeZone local) {
  if (name.empty() || name == "Local") return local;
  if (name == "UTC") return absl::UTCTimeZone();
  absl::TimeZone zone;
  if (!isZoneName(name)) return std::unexpected(Error(absl::StrFormat("invalid time zone name %s", name)));
  if (!absl::LoadTimeZone(std::string(name), &zone)) {
    return std::unexpected(Error(absl::StrFormat("unknown time zone %s", name)));
  }
  return zone;
}

absl::Time runTimeFromDay(const ScheduleConfig& schedule, absl::TimeZone zone, absl::Time now,
                          int firstDay) {
  // Hour and minute as one offset from midnight, split into whole days and
  // the minute of the day, so that any value is carried by the calendar.
  const auto [hourDays, hourOfDay] = splitFloor(schedule.Hour, 24);
  const auto [minuteDays, minuteRest] = splitFloor(schedule.Minute, kMinutesPerDay);
  const auto [restDays, minuteOfDay] = splitFloor(hourOfDay * 60 + minuteRest, kMinutesPerDay);
  const int64_t carryDays = hourDays + minuteDays + restDays;
  const absl::CivilDay today(zone.At(now).cs);
  // Days are counted from today; a negative carry is caught up with at once.
  // One more day is enough unless a change of offset at midnight moves the
  // earlier reading of a skipped time back into the day before.
  const int64_t firstIndex = std::max<int64_t>(carryDays + firstDay, 0);
  for (int64_t day = firstIndex; day < firstIndex + 3; ++day) {
    const absl::CivilDay date = today + day;
    const absl::CivilSecond civil(date.year(), date.month(), date.day(), minuteOfDay / 60,
                                  minuteOfDay % 60, 0);
    const absl::Time candidate = resolve(zone, civil);
    if (candidate > now) return candidate;
  }
  // Not reached with a real zone; never is better than a run in the past.
  return absl::InfiniteFuture();
}

NextRunTime calculateNextRunTime(const ScheduleConfig& schedule, absl::Time now,
                                 absl::TimeZone local) {
  absl::TimeZone zone = local;
  if (auto loaded = loadScheduleZone(schedule.Timezone, local); loaded) {
    zone = *loaded;
  } else {
    printLog("error", absl::StrFormat("加载时区失败: %s，使用本地时区", loaded.error().message()));
  }
  return NextRunTime{runTimeFromDay(schedule, zone, now, 0), zone};
}

NextRunTime calculateNextRunTime(const ScheduleConfig& schedule) {
  return calculateNextRunTime(schedule, currentTime(), localZone());
}

}  // namespace ostrel
