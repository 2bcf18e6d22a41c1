#pragma once

#include <span>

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

}  // namespace ostrel
