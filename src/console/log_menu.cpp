/*
 * Runs the log submenu. A fixed table ties each typed key to a screen function, and a short
 * summary of the log directory is drawn above the entries.
 */
#include "console/log_menu.h"

#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "console/log_screens.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "core/log.h"
#include "core/text.h"
#include "logview/display_text.h"
#include "logview/log_files.h"

namespace ostrel {

void showLogStatus() {
  auto files = getLogFiles();
  if (!files) {
    writeStdout(absl::StrFormat("❌ 无法读取日志目录: %s\n", files.error().message()));
    return;
  }
  if (files->empty()) {
    printLine("📋 日志状态: 暂无日志文件");
    return;
  }
  int64_t total = 0;
  for (const LogFileInfo& f : *files) total += f.Size;
  writeStdout(absl::StrFormat("📋 日志状态: 共 %d 个日志文件，总大小 %s\n", files->size(),
                              formatSize(total)));
  // Taking back() as the newest relies on getLogFiles listing the oldest file first; the empty
  // list has already returned above.
  writeStdout(absl::StrFormat("📄 最新日志: %s (%s)\n", displaySafe(files->back().Name),
                              formatSize(files->back().Size)));
}

void handleLogMenu() {
  static const std::vector<MenuEntry> entries = {
      {"1", "查看最新日志", viewLatestLogs},
      {"2", "查看历史日志文件", viewLogFiles},
      {"3", "搜索日志内容", searchLogs},
      {"4", "清理过期日志", cleanupLogs},
      {"5", "导出日志", exportLogs},
      {"6", "日志设置", logSettings},
      {"0", "返回主菜单", nullptr},
  };
  // Each call lists the directory again, so files deleted by cleanupLogs are gone from the next
  // summary.
  const auto show = [] {
    showScreenTitle("📝 日志管理");
    showLogStatus();
    printLine("");
  };
  (void)runMenuLoop(show, entries);
}

}  // namespace ostrel
