#pragma once

// The status screen's picture of the last days: one cell per day for the
// runs, one for the size of the day's archive.

#include <string>
#include <vector>

#include "absl/time/time.h"
#include "notify/run_record.h"

namespace ostrel {

inline constexpr int kCalendarDays = 30;

// "📅 最近 30 天: " and a cell per day, oldest first, today last: "✅" a day
// with a done run, "❌" one with only failed or unfinished runs, "·" one
// with none or only cancelled, skipped or busy ones. Then "📦 归档大小: "
// and a cell per day for the size of its last done run's archive, scaled
// between the smallest and largest of them ("▁" to "█", "▄" when all are
// equal, "·" for a day without one), and " (<smallest> – <largest>)"; or
// "📦 归档大小: 无记录" without any. Runs count on the local day they
// started, in `zone`.
std::vector<std::string> calendarLines(const std::vector<RunRecord>& runs, absl::Time now,
                                       absl::TimeZone zone);

// The same from the history in logs/ (or, before it was kept, the two
// records), with a run killed outright that no run has recorded yet.
std::vector<std::string> calendarLines(absl::Time now);

}  // namespace ostrel
