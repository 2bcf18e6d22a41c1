/*
 * Shows the end of log files on the terminal, either of the newest one or of one picked by number.
 * Both screens get their list from logFilesForScreen, which has already explained and paused when
 * it returns nothing, and then hand a path to displayTailLog. That opens the file and takes one of
 * two ways: a regular file is planned and read from its end, while anything else is streamed
 * through a window of the newest lines. Text from the logs goes through the display-safe functions
 * before it is written.
 */
#include <sys/stat.h>
#include <unistd.h>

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
#include "logview/log_tail.h"

namespace ostrel {
namespace {

constexpr int64_t kLatestLines = 50;
constexpr int64_t kDefaultLines = 100;

// Writes lines, made safe for the terminal, in a few large pieces rather
// than one write per line.
class LinePrinter {
 public:
  // The 64 KiB check comes after the append, so a piece can exceed that by one line. No destructor
  // writes the rest: callers must call flush() at the end or lose it.
  void add(std::string_view line) {
    appendDisplaySafe(line, out_);
    out_ += '\n';
    if (out_.size() >= 64 * 1024) flush();
  }
  void flush() {
    if (!out_.empty()) writeStdout(out_);
    out_.clear();
  }

 private:
  std::string out_;
};

void printLines(const std::vector<std::string_view>& lines) {
  LinePrinter out;
  for (std::string_view line : lines) out.add(line);
  out.flush();
}

}  // namespace

namespace {

// The end of a regular file, found from its end: only the lines shown (and
// a line over the limit among them) are read.
Status displayPlannedTail(LineReader& reader, const std::string& filename, int64_t size,
                          int64_t n) {
  // The plan gives the offset where the shown part starts, how many lines follow, whether earlier
  // ones are left out, and whether the part ends at a line over the limit.
  const TailPlan plan = OSTREL_TRY(planTail(reader.fd(), size, n));
  // With zero lines the file counts as empty only if no over-long line was met; otherwise the loop
  // below must still run to report that line.
  if (plan.lines == 0 && !plan.endsAtLongLine) {
    printLine("(日志文件为空)");
    return ok();
  }
  if (plan.endsAtLongLine && plan.offset > 0) {
    // The error names the line's number in the whole file.
    reader.countLinesBefore(OSTREL_TRY(countLineBreaks(reader.fd(), plan.offset)));
  }
  // The reader uses this same descriptor, so it has to stand at the planned offset before the
  // first next().
  if (::lseek(reader.fd(), static_cast<off_t>(plan.offset), SEEK_SET) < 0) {
    return std::unexpected(systemError("lseek " + filename));
  }
  if (plan.more) writeStdout(absl::StrFormat("... 显示最后 %d 行 ...\n\n", n));
  LinePrinter out;
  // plan.lines bounds the loop in the normal case. With endsAtLongLine it runs on until next()
  // gives nothing, which makes the reader meet the over-long line and set the error returned
  // below.
  for (int64_t shown = 0; shown < plan.lines || plan.endsAtLongLine; ++shown) {
    auto line = reader.next();
    if (!line) break;
    out.add(*line);
  }
  // Flushed before the error is looked at, so the lines ahead of a bad one still reach the screen.
  out.flush();
  if (reader.error()) return std::unexpected(*reader.error());
  return ok();
}

}  // namespace

Status displayTailLog(const std::string& filename, int64_t lines) {
  if (lines > kMaxTailLines) printLine(absl::StrFormat("最多显示 %d 行", kMaxTailLines));
  // 0 or a negative count becomes 1, and 20000 becomes 10000.
  const int64_t n = std::clamp<int64_t>(lines, 1, kMaxTailLines);
  auto reader = LineReader::open(filename);
  if (!reader) return std::unexpected(reader.error());
  struct stat st;
  // A failed fstat also falls through to the streaming way, which needs no file size.
  if (::fstat(reader->fd(), &st) == 0 && S_ISREG(st.st_mode)) {
    return displayPlannedTail(*reader, filename, st.st_size, n);
  }
  // Something that cannot be read from its end (a named pipe): from the
  // start, with a window that keeps the newest n lines.
  TailWindow window(n);
  while (auto line = reader->next()) window.push(*line);
  if (window.total() == 0 && !reader->error()) {
    printLine("(日志文件为空)");
    return ok();
  }
  // total() counts every line pushed, not those kept: 120 lines with n = 50 show the banner,
  // exactly 50 do not.
  if (window.total() > n) writeStdout(absl::StrFormat("... 显示最后 %d 行 ...\n\n", n));
  printLines(window.lines());
  if (reader->error()) return std::unexpected(*reader->error());
  return ok();
}

void viewLatestLogs() {
  showScreenTitle("📄 查看最新日志");
  auto files = logFilesForScreen("📋 暂无日志文件");
  if (!files) return;
  const LogFileInfo& newest = files->back();
  writeStdout(absl::StrFormat("显示最新日志文件: %s\n\n", displaySafe(newest.Name)));
  if (auto shown = displayTailLog(logFilePath(newest), kLatestLines); !shown) {
    printLog("error", "读取日志内容失败: " + shown.error().message());
  }
  pauseForKey();
}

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
  // Past this point the list has at least one file, which is what lets viewLatestLogs call back()
  // unchecked.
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
  // The list is numbered from 1. With 3 files, "0", "4" and text that is no number are refused
  // here, before the answer is turned into an index.
  if (!number || *number < 1 || *number > static_cast<int64_t>(files->size())) {
    printLog("warn", "无效的文件编号");
    pauseForKey();
    return;
  }
  const LogFileInfo& chosen = (*files)[static_cast<size_t>(*number - 1)];
  const auto count = parseDecimalInt(getUserInput("显示行数 [默认100]: "));
  // An empty, unreadable, zero or negative answer means 100; a count that is too large is left to
  // displayTailLog to cap.
  const int64_t lines = count && *count >= 1 ? *count : kDefaultLines;

  writeStdout(absl::StrFormat("\n显示日志文件: %s\n\n", displaySafe(chosen.Name)));
  if (auto shown = displayTailLog(logFilePath(chosen), lines); !shown) {
    printLog("error", "读取日志失败: " + shown.error().message());
  }
  pauseForKey();
}

}  // namespace ostrel
