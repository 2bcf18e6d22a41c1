#pragma once

#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "notify/current_run.h"
#include "notify/run_record.h"

namespace ostrel {

// How long ago, in the largest two units: "2天3小时", "5小时12分钟",
// "12分钟", "30秒" (a time in the future counts as "0秒").
std::string agoText(absl::Duration d);

// The status screen's lines about the records: the last success
// ("🕒 最近成功备份: <time> (<ago> 前), <archive size>", followed by
// " (<n> 个无法读取)" when it could not read n entries and
// " (<n> 个内容不完整)" when it stored n files incomplete, or "... 无记录"),
// and "⚠️  最近一次备份失败: <time> <error text>" when the last run failed,
// then "⚠️  上次备份未完成: ..." when a run was killed before it ended.
std::vector<std::string> lastRunLines(const std::optional<RunRecord>& lastRun,
                                      const std::optional<RunRecord>& lastSuccess,
                                      absl::Time now,
                                      const std::optional<CurrentRun>& unfinished = std::nullopt);

// The same from the files in logs/ (an unreadable record counts as none).
std::vector<std::string> lastRunLines(absl::Time now);

}  // namespace ostrel
