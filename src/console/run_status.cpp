/*
 * Words the run records for the status screen. The shorter overload reads them from their files
 * and passes them on with the current time, so the text itself depends on the arguments alone,
 * apart from how the time stamps are formatted. The success line always comes first, and the
 * warnings follow when there is something to warn of.
 */
#include "console/run_status.h"

#include "absl/strings/str_format.h"
#include "core/clock.h"
#include "core/text.h"

namespace ostrel {
namespace {

std::optional<RunRecord> readOrNone(const std::string& path) {
  auto read = readRunRecord(path);
  return read ? *read : std::nullopt;
}

}  // namespace

std::string agoText(absl::Duration d) {
  const int64_t s = std::max<int64_t>(0, absl::ToInt64Seconds(d));
  // Each unit is what the larger ones leave over: 93784 seconds are 1 day, 2 hours and 3 minutes,
  // shown as "1天2小时".
  const int64_t days = s / 86400;
  const int64_t hours = s % 86400 / 3600;
  const int64_t minutes = s % 3600 / 60;
  // The largest unit that is not zero picks the form. The second one is shown even when it is
  // zero, as in "1天0小时".
  if (days > 0) return absl::StrFormat("%d天%d小时", days, hours);
  if (hours > 0) return absl::StrFormat("%d小时%d分钟", hours, minutes);
  if (minutes > 0) return absl::StrFormat("%d分钟", minutes);
  return absl::StrFormat("%d秒", s);
}

std::vector<std::string> lastRunLines(const std::optional<RunRecord>& lastRun,
                                      const std::optional<RunRecord>& lastSuccess,
                                      absl::Time now, const std::optional<CurrentRun>& unfinished) {
  std::vector<std::string> lines;
  if (lastSuccess) {
    // A record without an archive size is shown with a size of 0.
    std::string line = absl::StrFormat("🕒 最近成功备份: %s (%s 前), %s",
                                       formatTimestamp(lastSuccess->end),
                                       agoText(now - lastSuccess->end),
                                       formatSize(lastSuccess->archiveBytes.value_or(0)));
    // A missing count is treated as zero and adds nothing to the line.
    if (const int64_t unreadable = lastSuccess->unreadableCount.value_or(0); unreadable != 0) {
      line += absl::StrFormat(" (%d 个无法读取)", unreadable);
    }
    if (const int64_t incomplete = lastSuccess->incompleteCount.value_or(0); incomplete != 0) {
      line += absl::StrFormat(" (%d 个内容不完整)", incomplete);
    }
    lines.push_back(std::move(line));
  } else {
    lines.push_back("🕒 最近成功备份: 无记录");
  }
  // Other outcomes of the last run, such as a cancelled one, get no line here.
  if (lastRun && lastRun->outcome == "failed") {
    lines.push_back(absl::StrFormat("⚠️  最近一次备份失败: %s %s", formatTimestamp(lastRun->end),
                                    lastRun->error.value_or("")));
  }
  if (unfinished) lines.push_back("⚠️  " + unfinishedRunText(*unfinished));
  return lines;
}

std::vector<std::string> lastRunLines(absl::Time now) {
  return lastRunLines(readOrNone(kLastRunPath), readOrNone(kLastSuccessPath), now,
                      unfinishedRun());
}

}  // namespace ostrel
