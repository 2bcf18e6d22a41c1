/*
 * Asks for a keyword and runs it over the listed log files, printing each file's hits as one block
 * and a total at the end. Every way out passes pauseForKey, so the last message stays readable.
 */
#include <string>

#include "absl/strings/str_format.h"
#include "console/log_screens.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "core/log.h"
#include "logview/display_text.h"
#include "logview/log_files.h"
#include "logview/log_search.h"

namespace ostrel {

void searchLogs() {
  showScreenTitle("🔍 搜索日志内容");
  const std::string keyword = getUserInput("请输入搜索关键词: ");
  if (keyword.empty()) {
    printLog("warn", "搜索关键词不能为空");
    pauseForKey();
    return;
  }
  auto files = getLogFiles();
  if (!files) {
    printLog("error", "读取日志文件失败: " + files.error().message());
    pauseForKey();
    return;
  }
  writeStdout(absl::StrFormat("\n正在搜索关键词 '%s'...\n\n", displaySafe(keyword)));
  size_t total = 0;
  for (const LogFileInfo& file : *files) {
    SearchResult found = searchInLogFile(logFilePath(file), keyword);
    if (found.error) {
      // A file that fails is reported and skipped, so one bad file does not stop the search of the
      // others.
      printLog("warn", absl::StrFormat("搜索文件 %s 失败: %s", displaySafe(file.Name),
                                       found.error->message()));
      continue;
    }
    if (found.hits.empty()) continue;
    std::string out =
        absl::StrFormat("📄 %s (找到 %d 处匹配):\n", displaySafe(file.Name), found.hits.size());
    for (const LogMatch& hit : found.hits)
      out += absl::StrFormat("  [%s] %s\n", displaySafe(hit.Time), displaySafe(hit.Content));
    out += '\n';
    writeStdout(out);
    // The total adds up the hits returned, and searchInLogFile stops at kMaxHitsPerFile for each
    // file.
    total += found.hits.size();
  }
  if (total > 0) {
    writeStdout(absl::StrFormat("✅ 共找到 %d 处匹配\n", total));
  } else {
    writeStdout(absl::StrFormat("❌ 未找到包含 '%s' 的日志\n", displaySafe(keyword)));
  }
  pauseForKey();
}

}  // namespace ostrel
