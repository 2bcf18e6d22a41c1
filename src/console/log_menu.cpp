/*
 * Draws the log menu with a short summary above it and sends each answer to the matching screen.
 * The summary is built from a new directory listing on every draw, so files deleted by a cleanup
 * no longer count when the menu returns.
 */
#include "console/log_menu.h"

#include <cstdint>
#include <string>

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
  // An unreadable directory and an empty one are told apart: the first prints the error, the
  // second is a normal state.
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
  // The last entry is taken as the newest, so this relies on getLogFiles listing oldest first.
  // back() needs the check for an empty list above.
  writeStdout(absl::StrFormat("📄 最新日志: %s (%s)\n", displaySafe(files->back().Name),
                              formatSize(files->back().Size)));
}

void handleLogMenu() {
  const auto show = [] {
    showScreenTitle("📝 日志管理");
    showLogStatus();
    printLine("\n请选择操作:");
    printLine("  1. 查看最新日志");
    printLine("  2. 查看历史日志文件");
    printLine("  3. 搜索日志内容");
    printLine("  4. 清理过期日志");
    printLine("  5. 导出日志");
    printLine("  6. 日志设置");
    printLine("  0. 返回主菜单");
  };
  (void)runMenuLoop(show, "请输入选项 [0-6]: ", [](const std::string& choice) {
    if (choice == "0") return MenuStep::Leave;
    if (choice == "1") {
      viewLatestLogs();
    } else if (choice == "2") {
      viewLogFiles();
    } else if (choice == "3") {
      searchLogs();
    } else if (choice == "4") {
      cleanupLogs();
    } else if (choice == "5") {
      exportLogs();
    } else if (choice == "6") {
      logSettings();
    } else {
      rejectOption();
    }
    return MenuStep::Again;
  });
}

}  // namespace ostrel
