#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "core/error.h"
#include "engine/seekable_format.h"

namespace ostrel {

// Where the tar writer puts the tar stream: a compressor. After a failure
// every later call returns the same error.
class TarOutput {
 public:
  virtual ~TarOutput() = default;

  virtual Status write(std::span<const char> data) = 0;
  // Ends the stream and writes the rest out.
  virtual Status close() = 0;
  // The error the output failed with; none while it is sound.
  virtual const std::optional<Error>& failure() const = 0;
  // Bytes handed to write() so far (the tar stream), and bytes handed on.
  virtual int64_t bytesIn() const = 0;
  virtual int64_t bytesOut() const = 0;
  // Adds the bytes handed to write() to `counter` too, which another thread
  // may read (a progress line).
  virtual void countInputInto(std::atomic<int64_t>* counter) = 0;

  // The next byte written (at bytesIn()) is the first of the entry `entry`
  // describes (its offset is bytesIn()); of the end marker for endStarts().
  // Outputs that keep no index ignore them.
  virtual Status entryStarts(const IndexRecord& entry) {
    (void)entry;
    return ok();
  }
  virtual Status endStarts() { return ok(); }
};

}  // namespace ostrel
