/*
 * Deletes old log files after the user has chosen a rule and confirmed the result. The listing is
 * narrowed by age or by count, the selected entries become paths, and their names and current
 * total size are shown before the question. Nothing is removed until the answer is yes. Leaving at
 * any earlier step keeps all the files.
 */
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "console/log_screens.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "logview/display_text.h"
#include "logview/log_files.h"
#include "logview/log_selection.h"

namespace ostrel {
namespace {

// The text of option 3 spells out this number, so the two must change together.
constexpr size_t kKeepNewest = 10;

// The files the user's rule selects, or nothing after a warning when the
// answers were not valid.
std::optional<std::vector<LogFileInfo>> chooseFiles(const std::vector<LogFileInfo>& files) {
  printLine("清理选项:");
  printLine("  1. 清理7天前的日志");
  printLine("  2. 清理30天前的日志");
  printLine("  3. 只保留最新10个文件");
  printLine("  4. 自定义天数");
  const std::string choice = getUserInput("请选择清理选项 [1-4]: ");
  // Left without a value on purpose: each branch below either assigns it or returns.
  int64_t days;
  if (choice == "1") {
    days = 7;
  } else if (choice == "2") {
    days = 30;
  } else if (choice == "3") {
    return allButNewest(files, kKeepNewest);
  } else if (choice == "4") {
    const auto typed = parseDecimalInt(getUserInput("请输入天数: "));
    // Text that is not a number, 0 and negative numbers are all refused; 1 is the smallest
    // accepted age.
    if (!typed || *typed < 1) {
      printLog("warn", "无效的天数");
      return std::nullopt;
    }
    days = *typed;
  } else {
    printLog("warn", "无效选项");
    return std::nullopt;
  }
  return olderThan(files, daysBefore(currentTime(), localZone(), days));
}

// Removes the files one by one (never recursively); returns how many went.
int removeFiles(const std::vector<std::string>& paths) {
  int removed = 0;
  for (const std::string& path : paths) {
    if (::unlink(path.c_str()) != 0) {
      printLog("warn", absl::StrFormat("删除文件失败 %s: %s", displaySafe(baseName(path)),
                                       systemError("remove " + path).message()));
      // One file that cannot be removed does not stop the rest; it is logged and left out of the
      // count.
      continue;
    }
    ++removed;
  }
  return removed;
}

void cleanupListed(const std::vector<LogFileInfo>& files) {
  // This total uses the sizes from the listing and covers all files, not just those selected
  // later.
  int64_t total = 0;
  for (const LogFileInfo& f : files) total += f.Size;
  writeStdout(absl::StrFormat("当前共有 %d 个日志文件\n\n", files.size()));
  writeStdout(absl::StrFormat("总占用空间: %s\n\n", formatSize(total)));

  const auto selected = chooseFiles(files);
  // No value means an invalid answer, which has already been warned about; an empty list means a
  // valid rule that matched nothing and gets its own message.
  if (!selected) return;
  if (selected->empty()) {
    printLine("✅ 没有需要清理的日志文件");
    return;
  }
  std::vector<std::string> paths;
  for (const LogFileInfo& f : *selected) paths.push_back(logFilePath(f));
  // The sizes as they are now: a file may have grown, shrunk or gone since
  // the listing.
  const int64_t freed = currentTotalSize(paths);
  std::string list = absl::StrFormat("\n将删除以下 %d 个日志文件:\n", paths.size());
  for (const std::string& path : paths)
    list += absl::StrFormat("  %s\n", displaySafe(baseName(path)));
  list += absl::StrFormat("\n将释放空间: %s\n", formatSize(freed));
  writeStdout(list);

  if (!isYes(getUserInput("确认删除？[y/N]: "))) {
    printLine("取消清理");
    return;
  }
  const int removed = removeFiles(paths);
  writeStdout(
      absl::StrFormat("\n✅ 成功删除 %d 个日志文件，释放空间 %s\n", removed, formatSize(freed)));
}

}  // namespace

void cleanupLogs() {
  showScreenTitle("🗑️  清理过期日志");
  auto files = logFilesForScreen("📋 暂无日志文件需要清理");
  if (!files) return;
  cleanupListed(*files);
  // This one pause serves every way out of cleanupListed, so its early returns need none of their
  // own.
  pauseForKey();
}

}  // namespace ostrel
