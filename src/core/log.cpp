#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/stop_signals.h"
#include "core/text.h"
#include "core/workdir.h"
#include "util/thread_group.h"

namespace ostrel {
namespace {

// Appends one line to the day's file, opening and closing it for this line.
Status writeToFile(const std::string& message) {
  if (auto made = makeDirs(kLogsDir, 0755); !made) {
    return std::unexpected(Error::wrap("创建日志目录失败: %w", made.error()));
  }
  std::string path = absl::StrFormat("%s%s.log", kDayLogPrefix,
                                     absl::FormatTime("%Y-%m-%d", currentTime(), localZone()));
  auto fd = openFile(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) return std::unexpected(Error::wrap("打开日志文件失败: %w", fd.error()));
  std::string line = message + "\n";
  if (auto written = writeAll(fd->get(), line); !written) {
    return std::unexpected(Error::wrap("写入日志失败: %w", written.error()));
  }
  return ok();
}

std::mutex& stdoutMutex() {
  static auto* m = new std::mutex;
  return *m;
}

void writeStdoutLocked(std::string_view text) {
  // Standard output is best effort: a closed pipe must not stop a backup.
  (void)writeAll(STDOUT_FILENO, text);
}

// One background thread appends the queued lines in order. It is created on
// first use and never destroyed, so it outlives every static object.
class FileWriter {
 public:
  static FileWriter& instance() {
    static FileWriter* writer = [] {
      auto* w = new FileWriter;
      std::atexit([] { FileWriter::instance().drain(); });
      return w;
    }();
    return *writer;
  }

  // Called with the console lock held.
  void push(std::string line) {
    if (!started_) {
      // No thread to write in the background: the line is written here.
      if (auto result = writeToFile(line); !result) reportWriteFailure(result.error());
      return;
    }
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(line));
      ++pushed_;
    }
    wake_.notify_one();
  }

  void drain() {
    std::unique_lock lock(mutex_);
    const uint64_t target = pushed_;
    done_.wait(lock, [&] { return written_ >= target; });
  }

 private:
  // The thread is never waited for: the writer is never destroyed.
  FileWriter() { started_ = !thread_.start([this] { run(); }); }

  static void reportWriteFailure(const Error& error) {
    writeStdoutLocked(absl::StrFormat("[ERROR] 日志写入失败: %s\n", error.message()));
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (auto result = writeToFile(line); !result) {
        std::lock_guard out(stdoutMutex());
        reportWriteFailure(result.error());
      }
      lock.lock();
      ++written_;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::string> queue_;
  uint64_t pushed_ = 0;
  uint64_t written_ = 0;
  ThreadGroup thread_;
  bool started_ = false;
};

// The live tails; guarded by the console lock.
std::vector<LogTail*>& liveTails() {
  static auto* tails = new std::vector<LogTail*>;
  return *tails;
}

// Whether log lines also go to standard output; guarded by the console lock.
bool& logToConsole() {
  static bool on = true;
  return on;
}

}  // namespace

LogToFileOnly::LogToFileOnly() {
  std::lock_guard lock(stdoutMutex());
  before_ = std::exchange(logToConsole(), false);
}

LogToFileOnly::~LogToFileOnly() {
  std::lock_guard lock(stdoutMutex());
  logToConsole() = before_;
}

LogTail::LogTail(size_t capacity) : capacity_(capacity) {
  std::lock_guard lock(stdoutMutex());
  liveTails().push_back(this);
}

LogTail::~LogTail() {
  std::lock_guard lock(stdoutMutex());
  std::erase(liveTails(), this);
}

std::vector<std::string> LogTail::lines() const {
  std::lock_guard lock(stdoutMutex());
  return {lines_.begin(), lines_.end()};
}

void LogTail::add(const std::string& line) {
  if (capacity_ == 0) return;
  if (lines_.size() == capacity_) lines_.pop_front();
  lines_.push_back(line);
}

void writeStdout(std::string_view text) {
  std::lock_guard lock(stdoutMutex());
  writeStdoutLocked(text);
}

void printLog(std::string_view level, std::string_view message) {
  // A key, a path or an error text with a control character must not split
  // the line or forge another one.
  std::string line = absl::StrFormat("[%s] [%s] %s", formatTimestamp(currentTime()), level,
                                     escapeControlChars(message));
  // Hold the console lock while queueing so that the file sees lines in the
  // same order as the screen.
  std::lock_guard lock(stdoutMutex());
  if (logToConsole()) writeStdoutLocked(line + "\n");
  for (LogTail* tail : liveTails()) tail->add(line);
  FileWriter::instance().push(std::move(line));
}

void flushLogs() { FileWriter::instance().drain(); }

void exitProcess(int status) {
  flushLogs();
  restoreTerminal();
  std::exit(status);
}

}  // namespace ostrel
