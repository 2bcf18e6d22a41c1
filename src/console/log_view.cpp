/*
 * Shows the end of a log file, either the newest one or one picked from a numbered list. Both
 * screens get their list from logFilesForScreen, which deals with a failed or empty listing, and
 * then hand the chosen path to displayTailLog. That function reads the whole file forward through
 * a sliding window, so memory follows the number of lines asked for and not the file size.
 */
#include <algorithm>
#include <string>

#include "absl/strings/str_format.h"
#include "console/log_screens.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "logview/display_text.h"
#include "logview/log_files.h"
#include "logview/log_reader.h"

namespace ostrel {
namespace {

constexpr int64_t kLatestLines = 50;
constexpr int64_t kDefaultLines = 100;

// Writes the lines, made safe for the terminal, in a few large pieces
// rather than one write per line.
void printLines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::string_view line : lines) {
    appendDisplaySafe(line, out);
    out += '\n';
    // The size is checked after a whole line is added, so a line is not split between writes; the
    // rest goes out after the loop.
    if (out.size() >= 64 * 1024) {
      writeStdout(out);
      out.clear();
    }
  }
  if (!out.empty()) writeStdout(out);
}

}  // namespace

Status displayTailLog(const std::string& filename, int64_t lines) {
  const int64_t n = std::max<int64_t>(lines, 1);
  auto reader = LineReader::open(filename);
  if (!reader) return std::unexpected(reader.error());
  // The window keeps the newest n lines; a file of any size is never held.
  TailWindow window(n);
  while (auto line = reader->next()) window.push(*line);
  // An empty window with a read error is not an empty file: it falls through to the error return
  // below.
  if (window.total() == 0 && !reader->error()) {
    printLine("(日志文件为空)");
    return ok();
  }
  // With n = 50, a file of 120 lines gets the banner and one of exactly 50 does not.
  if (window.total() > n) writeStdout(absl::StrFormat("... 显示最后 %d 行 ...\n\n", n));
  printLines(window.lines());
  if (reader->error()) return std::unexpected(*reader->error());
  return ok();
}

void viewLatestLogs() {
  showScreenTitle("📄 查看最新日志");
  auto files = logFilesForScreen("📋 暂无日志文件");
  if (!files) return;
  // Relies on getLogFiles putting the newest file last; the list is not empty here, since
  // logFilesForScreen has ruled that out.
  const LogFileInfo& newest = files->back();
  writeStdout(absl::StrFormat("显示最新日志文件: %s\n\n", displaySafe(newest.Name)));
  if (auto shown = displayTailLog(logFilePath(newest), kLatestLines); !shown) {
    printLog("error", "读取日志内容失败: " + shown.error().message());
  }
  pauseForKey();
}

// Callers just return on an empty answer, because the message and the pause have already happened
// here.
std::optional<std::vector<LogFileInfo>> logFilesForScreen(std::string_view noneText) {
  auto files = getLogFiles();
  if (!files) {
    printLog("error", "读取日志文件失败: " + files.error().message());
    pauseForKey();
    return std::nullopt;
  }
  if (files->empty()) {
    printLine(noneText);
    pauseForKey();
    return std::nullopt;
  }
  return std::move(*files);
}

void viewLogFiles() {
  showScreenTitle("📂 查看历史日志文件");
  auto files = logFilesForScreen("📋 暂无日志文件");
  if (!files) return;
  std::string list = absl::StrFormat("共找到 %d 个日志文件:\n\n", files->size());
  for (size_t i = 0; i < files->size(); ++i) {
    const LogFileInfo& f = (*files)[i];
    list += absl::StrFormat("%d. %s\n", i + 1, displaySafe(f.Name));
    list += absl::StrFormat("   大小: %s\n", formatSize(f.Size));
    list += absl::StrFormat("   修改时间: %s\n", formatTimestamp(f.ModTime));
    list += '\n';
  }
  writeStdout(list);

  const std::string answer = getUserInput("请选择要查看的日志文件编号 [直接回车返回]: ");
  if (answer.empty()) return;
  const auto number = parseDecimalInt(answer);
  // The range is checked as a signed number before the conversion to an index: with 3 files, 0 and
  // 4 are refused and 3 becomes index 2.
  if (!number || *number < 1 || *number > static_cast<int64_t>(files->size())) {
    printLog("warn", "无效的文件编号");
    pauseForKey();
    return;
  }
  const LogFileInfo& chosen = (*files)[static_cast<size_t>(*number - 1)];
  const auto count = parseDecimalInt(getUserInput("显示行数 [默认100]: "));
  // An answer that is not a number, or is below 1, means the default instead of an error.
  const int64_t lines = count && *count >= 1 ? *count : kDefaultLines;

  writeStdout(absl::StrFormat("\n显示日志文件: %s\n\n", displaySafe(chosen.Name)));
  if (auto shown = displayTailLog(logFilePath(chosen), lines); !shown) {
    printLog("error", "读取日志失败: " + shown.error().message());
  }
  pauseForKey();
}

}  // namespace ostrel
