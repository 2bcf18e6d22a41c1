#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fs.h"

namespace ostrel {

// A line may be at most this long, its line break included.
inline constexpr size_t kMaxLogLineBytes = 64 * 1024;

// Reads a file line by line from where its descriptor stands, without
// holding more than a buffer of it: the reader of the log screens and of the
// schedule history. Lines end at "\n"; one "\r" right before it is dropped;
// a last line without "\n" still counts; an empty line is a line. A line
// longer than kMaxLogLineBytes with its break stops the reading with an
// error.
class LineReader {
 public:
  // Opens `path` for reading; the error is that of the open. A named pipe
  // does not block the open (it reads as empty when nobody writes to it).
  static Result<LineReader> open(const std::string& path);
  // Reads from an open descriptor; `name` goes into error texts.
  LineReader(Fd fd, std::string name);

  // The next line, valid until the next call; nothing at the end of the file
  // or after an error (then error() tells which).
  std::optional<std::string_view> next();
  const std::optional<Error>& error() const { return error_; }
  // Whether the error is a line over the limit (rather than a failed read).
  bool lineTooLong() const { return tooLong_; }
  // The number of the line last returned, counting from 1.
  int64_t lineNumber() const { return lineNumber_; }
  // For a reader that starts inside the file: `before` lines stand before
  // the first one it returns.
  void countLinesBefore(int64_t before) { lineNumber_ = before; }
  // The open file, for looking at it before reading lines.
  int fd() const { return fd_.get(); }

 private:
  bool fill();

  Fd fd_;
  std::string name_;
  std::vector<char> buf_;
  size_t begin_ = 0;  // unread data is buf_[begin_, end_)
  size_t end_ = 0;
  bool eof_ = false;
  bool tooLong_ = false;
  int64_t lineNumber_ = 0;
  std::optional<Error> error_;
};

// The newest lines of a stream of lines: keeps at most `capacity` of them in
// a ring whose strings are reused, and counts every line offered.
class TailWindow {
 public:
  explicit TailWindow(int64_t capacity) : capacity_(capacity) {}

  void push(std::string_view line);
  // Lines offered so far.
  int64_t total() const { return total_; }
  // The held lines, oldest first.
  std::vector<std::string_view> lines() const;

 private:
  int64_t capacity_;
  int64_t total_ = 0;
  size_t next_ = 0;  // where the next line goes once the ring is full
  std::vector<std::string> ring_;
};

}  // namespace ostrel
