// Option 4 of the schedule menu: the next run, the time left and the plan of
// the coming week.
#include "console/schedule_plan.h"

#include <algorithm>
#include <optional>

#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "console/schedule_screens.h"
#include "console/screen.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"

namespace ostrel {
namespace {

// One instant for a wall-clock time, the earlier reading where a
// daylight-saving change skips or repeats it (as the schedule resolves it).
absl::Time resolve(absl::TimeZone zone, absl::CivilSecond civil) {
  // For an ordinary time pre and post are equal. If clocks jump from 02:00 to 03:00, a skipped
  // 02:30 gives pre = 03:30 and post = 01:30, so the minimum is 01:30; for a repeated 01:30, pre
  // is the first occurrence and wins.
  const absl::TimeZone::TimeInfo info = zone.At(civil);
  return std::min(info.pre, info.post);
}

const char* weekdayName(absl::Weekday day) {
  switch (day) {
    case absl::Weekday::monday:
      return "Monday";
    case absl::Weekday::tuesday:
      return "Tuesday";
    case absl::Weekday::wednesday:
      return "Wednesday";
    case absl::Weekday::thursday:
      return "Thursday";
    case absl::Weekday::friday:
      return "Friday";
    case absl::Weekday::saturday:
      return "Saturday";
    case absl::Weekday::sunday:
      return "Sunday";
  }
  // Reached only by a value outside the seven enumerators; without it such a value would run off
  // the end of a function that must return something.
  return "";
}

void showPlanIn(Config& cfg) {
  const ScheduleConfig& schedule = cfg.Backup.Schedule;
  if (!schedule.Enabled) {
    writeStdout("❌ 定时任务未启用\n请先启用定时任务\n");
    return;
  }
  writeStdout(absl::StrFormat("定时配置: 每天 %02d:%02d (%s)\n", schedule.Hour, schedule.Minute,
                              schedule.Timezone));
  const NextRunTime next = calculateNextRunTime(schedule);
  std::string text =
      absl::StrFormat("\n📅 下次执行时间: %s\n", formatTimestamp(next.Time, next.Zone));
  const absl::Duration remaining = next.Time - currentTime();
  if (remaining <= absl::ZeroDuration()) {
    // The sign is turned so that the formatter gets a positive span for an overdue run; the
    // breakdown into units is printed only for a run still ahead.
    text += absl::StrFormat("⏱️  应该在 %s 前执行\n", formatDurationChinese(-remaining));
  } else {
    text += absl::StrFormat("⏱️  距离下次执行: %s\n\n📊 时间详情:\n",
                            formatDurationChinese(remaining));
    text += timeDetailsLine(remaining);
  }
  text += "\n📋 未来7天执行计划:\n";
  for (const std::string& line : sevenDayPlan(next)) text += line;
  writeStdout(text);
}

}  // namespace

std::string timeDetailsLine(absl::Duration remaining) {
  return "  - " + formatDurationChineseSpaced(remaining) + "\n";
}

std::vector<std::string> sevenDayPlan(const NextRunTime& next) {
  // The instant is read in the schedule's own zone, since both the first date and the clock time
  // repeated on later days depend on it.
  const absl::CivilSecond start = next.Zone.At(next.Time).cs;
  const absl::CivilDay firstDay(start);
  std::vector<std::string> lines;
  for (int k = 0; k < 7; ++k) {
    // Adding to a CivilDay carries over month and year ends: 30 January with k = 3 gives 2
    // February.
    const absl::CivilDay day = firstDay + k;
    // For k = 0 this value is not used: next.Time is taken as it is, so the first line keeps the
    // exact instant even where its clock time occurs twice that day.
    const absl::CivilSecond civil(day.year(), day.month(), day.day(), start.hour(), start.minute(),
                                  start.second());
    // A clock time that the day skips is shown as the clock reads then.
    const absl::Time at = k == 0 ? next.Time : resolve(next.Zone, civil);
    const absl::CivilSecond shown = next.Zone.At(at).cs;
    // Date and weekday come from the resolved instant and not from `day`, so they agree even when
    // a skipped 00:30 resolves to 23:30 of the day before.
    lines.push_back(absl::StrFormat("  %04d-%02d-%02d %s: %02d:%02d:%02d\n", shown.year(),
                                    shown.month(), shown.day(),
                                    weekdayName(absl::GetWeekday(absl::CivilDay(shown))),
                                    shown.hour(), shown.minute(), shown.second()));
  }
  return lines;
}

void showNextRunTime() { runScreen("📅 下次执行时间", showPlanIn); }

}  // namespace ostrel
