#pragma once

// Where a stream of bytes goes as it is produced (the archive's compressed
// output: a file, an upload, a stage between): one call at a time, in order.

#include <span>
#include <string>

#include "core/error.h"

namespace ostrel {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes all of `data`, or fails; after a failure the stream is lost.
  virtual Status write(std::span<const char> data) = 0;
};

// Writes into an open file descriptor it does not own; `name` only labels
// error texts.
class FdSink final : public ByteSink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status write(std::span<const char> data) override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace ostrel
