#pragma once

#include <string_view>

#include "core/workdir.h"

namespace ostrel {

// The schedule history (kScheduleHistoryPath): one line per recorded run,
// appended, never rewritten.

// Appends "[YYYY-MM-DD HH:MM:SS] ✅ 成功" or "[...] ❌ 失败: <errorMsg>" (local
// time) with one write in append mode, so lines from several processes never
// mix. Creates logs/ (0755) and the file (0644) when missing. Reports
// nothing: a failure only means the line is missing. Line breaks inside the
// error text become blanks, so each run stays one line.
void recordScheduleExecution(bool success, std::string_view errorMsg);

}  // namespace ostrel
