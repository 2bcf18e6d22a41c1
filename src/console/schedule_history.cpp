// Option 6 of the schedule menu: the last runs from the schedule history.
#include "console/schedule_history.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "absl/strings/str_format.h"
#include "console/schedule_screens.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "core/fs.h"
#include "core/log.h"
#include "daemon/history.h"
#include "logview/log_reader.h"

namespace ostrel {
HistoryTail readHistoryTail(int fd, size_t keep) {
  HistoryTail tail;
  // The reader owns a descriptor of its own on the same open file.
  Fd own(::dup(fd));
  if (!own.valid()) {
    tail.error = systemError("read");
    return tail;
  }
  LineReader reader(std::move(own), "read");
  // The history's limit holds a line break even for a last line without one.
  bool tooLong = false;
  while (auto line = reader.next()) {
    if (line->size() >= kMaxHistoryLine) {
      tooLong = true;
      break;
    }
    tail.lines.emplace_back(*line);
    if (tail.lines.size() > keep) tail.lines.pop_front();
  }
  if (tooLong || reader.lineTooLong()) {
    tail.error = Error(absl::StrFormat("历史记录中有一行超过 %d 字节", kMaxHistoryLine));
  } else {
    tail.error = reader.error();
  }
  return tail;
}

Status displayScheduleHistory(const std::string& historyFile) {
  auto fd = openFile(historyFile, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  writeStdout("\n📊 最近10次执行记录:\n");
  printRule('-', 50);
  HistoryTail tail = readHistoryTail(fd->get());
  const size_t start = tail.lines.size() > 10 ? tail.lines.size() - 10 : 0;
  std::string text;
  for (size_t i = start; i < tail.lines.size(); ++i) {
    text += absl::StrFormat("%d. %s\n", i - start + 1, tail.lines[i]);
  }
  if (tail.lines.empty()) text += "(暂无记录)\n";
  writeStdout(text);
  if (tail.error) return std::unexpected(*tail.error);
  return ok();
}

void viewScheduleHistory() {
  showScreenTitle("📜 定时备份执行历史");
  printLine("📋 正在读取执行历史...");
  const std::string historyFile = kScheduleHistoryPath;
  if (fileExists(historyFile)) {
    if (auto shown = displayScheduleHistory(historyFile); !shown) {
      printLog("error", "读取历史记录失败: " + shown.error().message());
    }
  } else {
    writeStdout("📋 暂无执行历史记录\n历史记录将在定时备份执行后自动生成\n");
  }
  pauseForKey();
}

}  // namespace ostrel
