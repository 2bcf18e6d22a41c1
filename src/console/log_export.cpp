/*
 * Lets the user choose log files by age and passes their paths, with a time-stamped file name, to
 * createTarGzExport. An error from that call is logged and the screen then waits for a key. An
 * invalid choice or an empty selection ends the screen before the call is made.
 */
#include "console/log_export.h"

#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "console/log_screens.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "core/clock.h"
#include "core/log.h"
#include "logview/log_files.h"
#include "logview/log_selection.h"

namespace ostrel {

std::string exportFileName(absl::Time t, absl::TimeZone zone) {
  // Fields are zero-padded and run from year to second, so names made in one zone sort by time:
  // 7:08:09 becomes 070809.
  return absl::StrFormat("logs-export-%s.tar.gz", absl::FormatTime("%Y%m%d-%H%M%S", t, zone));
}

Status createTarGzExport(const std::string& /*exportFile*/,
                         const std::vector<std::string>& /*files*/) {
  return std::unexpected(Error("导出功能需要额外依赖包，暂未实现"));
}

void exportLogs() {
  showScreenTitle("📤 导出日志");
  auto files = logFilesForScreen("📋 暂无日志文件可导出");
  if (!files) return;
  // Named for the moment the screen opened, before the user chooses.
  const absl::Time now = currentTime();
  const std::string exportFile = exportFileName(now, localZone());

  writeStdout("导出选项:\n");
  printLine("  1. 导出所有日志文件");
  printLine("  2. 导出最近7天的日志");
  printLine("  3. 导出最近30天的日志");
  const std::string choice = getUserInput("请选择导出选项 [1-3]: ");
  std::vector<LogFileInfo> selected;
  if (choice == "1") {
    selected = *files;
  } else if (choice == "2") {
    // The cut-off counts back from the same moment that named the file, so time spent at the
    // prompt does not shift the range.
    selected = newerThan(*files, daysBefore(now, localZone(), 7));
  } else if (choice == "3") {
    selected = newerThan(*files, daysBefore(now, localZone(), 30));
  } else {
    printLog("warn", "无效选项");
    pauseForKey();
    return;
  }
  // An age rule can match nothing even though the listing had files, so this is checked apart from
  // the empty listing above.
  if (selected.empty()) {
    printLine("❌ 没有符合条件的日志文件");
    pauseForKey();
    return;
  }
  writeStdout(absl::StrFormat("\n准备导出 %d 个日志文件到: %s\n", selected.size(), exportFile));
  std::vector<std::string> paths;
  for (const LogFileInfo& f : selected) paths.push_back(logFilePath(f));
  if (auto exported = createTarGzExport(exportFile, paths); !exported) {
    printLog("error", "导出失败: " + exported.error().message());
  }
  pauseForKey();
}

}  // namespace ostrel
