#pragma once

#include <span>

#include "core/error.h"

namespace ostrel {

// Bytes that arrive piece by piece, read on one thread.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The next bytes, valid until the next call; empty at the end.
  virtual Result<std::span<const char>> next() = 0;
  // Whether the last failure was the download's verdict (a failed request,
  // a CRC that does not match) rather than a fault in the archive's bytes.
  virtual bool downloadFailed() const = 0;
};

}  // namespace ostrel
