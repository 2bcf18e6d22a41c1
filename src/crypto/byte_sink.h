#pragma once

#include <span>
#include <string>

#include "core/error.h"

namespace ostrel {

// Where a stream of bytes goes, written in pieces of any size and ended
// once. After a failure every later call fails too.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write(std::span<const char> data) = 0;
  // Ends the stream: what is held is written out.
  virtual Status close() = 0;
};

// Writes to an open file descriptor it does not own; `name` labels errors.
// close() writes nothing more and leaves the descriptor open.
class FdSink final : public ByteSink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status write(std::span<const char> data) override;
  Status close() override { return ok(); }

 private:
  int fd_;
  std::string name_;
};

}  // namespace ostrel
