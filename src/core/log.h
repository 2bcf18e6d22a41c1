#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// The one way to log: prints "[YYYY-MM-DD HH:MM:SS] [level] message" on
// standard output (one write, whole, before returning) and hands the same
// line to a background writer that appends it to logs/backup-YYYY-MM-DD.log.
// Safe to call from any thread; one thread's lines keep their order. Never
// fails towards the caller: a failed append is reported on standard output.
void printLog(std::string_view level, std::string_view message);

// Keeps the last `capacity` log lines (as written to the file) logged from
// any thread while it lives: a run's own lines, for a failure report. Tails
// may nest; each sees the lines logged during its own life.
class LogTail {
 public:
  explicit LogTail(size_t capacity);
  ~LogTail();
  LogTail(const LogTail&) = delete;
  LogTail& operator=(const LogTail&) = delete;

  // The kept lines, oldest first.
  std::vector<std::string> lines() const;

 private:
  friend void printLog(std::string_view level, std::string_view message);
  void add(const std::string& line);

  size_t capacity_;
  std::deque<std::string> lines_;  // guarded by the console lock
};

// While it lives, log lines go to the day's log file only, not to standard
// output: for output that scripts read, which must hold nothing else.
class LogToFileOnly {
 public:
  LogToFileOnly();
  ~LogToFileOnly();
  LogToFileOnly(const LogToFileOnly&) = delete;
  LogToFileOnly& operator=(const LogToFileOnly&) = delete;

 private:
  bool before_;
};

// Writes text to standard output in one piece, serialised with the log
// lines so that console output and log lines never mix.
void writeStdout(std::string_view text);

// Waits until every line logged so far has been appended to its file.
void flushLogs();

// Ends the process with `status` after the log lines have reached the file.
// Every way the process ends goes through here (or returns from main, which
// drains the same way).
[[noreturn]] void exitProcess(int status);

}  // namespace ostrel
