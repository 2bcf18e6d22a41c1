#include "daemon/history.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "absl/strings/str_format.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/workdir.h"

namespace ostrel {

void recordScheduleExecution(bool success, std::string_view errorMsg) {
  if (!makeDirs(kLogsDir, 0755)) return;
  auto fd = openFile(kScheduleHistoryPath, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) return;
  std::string outcome = "✅ 成功";
  if (!success) {
    outcome = "❌ 失败: ";
    for (char c : errorMsg) outcome.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  const std::string line = absl::StrFormat("[%s] %s\n", formatTimestamp(currentTime()), outcome);
  // One write call: with O_APPEND the whole line lands at the end at once.
  while (::write(fd->get(), line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace ostrel
