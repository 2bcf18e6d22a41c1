/*
 * Turns run records into two lines of day cells, one for outcomes and one for archive sizes. The
 * shorter overload gathers the records from the history, or from the two single records when that
 * is empty, and adds a killed run. The other sorts them into one slot per day and then draws both
 * lines from the slots.
 */
#include "console/run_calendar.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "absl/strings/str_format.h"
#include "core/clock.h"
#include "core/text.h"
#include "notify/current_run.h"
#include "notify/run_history.h"
#include "run/run_alerts.h"

namespace ostrel {
namespace {

enum class DayState { None, Failed, Done };

struct Day {
  DayState state = DayState::None;
  std::optional<int64_t> archiveBytes;  // of its last done run
  // Earlier than any real start, so the day's first done run with a size is always taken.
  absl::Time lastDone = absl::InfinitePast();
};

constexpr std::array<const char*, 8> kBars = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};

std::optional<RunRecord> readOrNone(const std::string& path) {
  auto read = readRunRecord(path);
  // A failed read and an absent record both come out as nothing.
  return read ? *read : std::nullopt;
}

}  // namespace

std::vector<std::string> calendarLines(const std::vector<RunRecord>& runs, absl::Time now,
                                       absl::TimeZone zone) {
  const absl::CivilDay today = absl::ToCivilDay(now, zone);
  // Today is one of the days, so 30 cells start 29 days back.
  const absl::CivilDay first = today - (kCalendarDays - 1);
  std::array<Day, kCalendarDays> days;
  for (const RunRecord& r : runs) {
    const absl::CivilDay day = absl::ToCivilDay(r.start, zone);
    // Keeps the index below within 0 to 29, also for a record dated after today.
    if (day < first || day > today) continue;
    Day& d = days[static_cast<size_t>(day - first)];
    if (r.done()) {
      // A done run overrides a failure, while a failure fills only an empty day, so the order of
      // the records does not matter here.
      d.state = DayState::Done;
      // The latest start wins. A done run without a size leaves an earlier run's size in place.
      if (r.archiveBytes && r.start >= d.lastDone) {
        d.lastDone = r.start;
        d.archiveBytes = r.archiveBytes;
      }
    } else if ((r.outcome == "failed" || r.outcome == "unfinished") && d.state == DayState::None) {
      d.state = DayState::Failed;
    }
  }

  std::string runsLine = absl::StrFormat("📅 最近 %d 天: ", kCalendarDays);
  std::optional<int64_t> least, most;
  for (const Day& d : days) {
    runsLine += d.state == DayState::Done ? "✅" : d.state == DayState::Failed ? "❌" : "·";
    if (!d.archiveBytes) continue;
    // The first size found is compared with itself, which sets both bounds at once.
    least = std::min(least.value_or(*d.archiveBytes), *d.archiveBytes);
    most = std::max(most.value_or(*d.archiveBytes), *d.archiveBytes);
  }
  if (!least) return {runsLine, "📦 归档大小: 无记录"};

  std::string sizeLine = "📦 归档大小: ";
  for (const Day& d : days) {
    if (!d.archiveBytes) {
      sizeLine += "·";
    } else if (*least == *most) {
      // Equal sizes are handled apart because the scaling below would divide by zero.
      sizeLine += "▄";
    } else {
      const double share =
          static_cast<double>(*d.archiveBytes - *least) / static_cast<double>(*most - *least);
      // Adding 0.5 rounds to the nearest bar: with sizes from 100 to 200, 150 gives 0.5 * 7 + 0.5
      // = 4, the fifth bar "▅".
      const auto bar = static_cast<size_t>(share * static_cast<double>(kBars.size() - 1) + 0.5);
      sizeLine += kBars[std::min(bar, kBars.size() - 1)];
    }
  }
  sizeLine += absl::StrFormat(" (%s – %s)", formatSize(*least), formatSize(*most));
  return {runsLine, sizeLine};
}

std::vector<std::string> calendarLines(absl::Time now) {
  // The runs since the first day shown began (a day earlier, whatever the
  // zone's shifts).
  const absl::TimeZone zone = localZone();
  const absl::CivilDay first = absl::ToCivilDay(now, zone) - kCalendarDays;
  std::vector<RunRecord> runs =
      readRunHistory(kRunHistoryTrimAt, kRunHistoryPath, absl::FromCivil(first, zone));
  if (runs.empty()) {
    if (auto r = readOrNone(kLastSuccessPath)) runs.push_back(std::move(*r));
    // Both records can hold the same run, which must not be added twice.
    if (auto r = readOrNone(kLastRunPath); r && (runs.empty() || !(*r == runs.front()))) {
      runs.push_back(std::move(*r));
    }
  }
  // A run killed outright is in the history only once the next run started.
  if (std::optional<CurrentRun> killed = unfinishedRun())
    runs.push_back(unfinishedRunRecord(*killed));
  return calendarLines(runs, now, zone);
}

}  // namespace ostrel
