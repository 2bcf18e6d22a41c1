#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "absl/time/time.h"
#include "cloud/cos_client.h"
#include "cloud/progress_reader.h"
#include "core/error.h"

namespace ostrel {

// One progress line stream over the whole file while several parts go up at
// once, with the cadence of progressReader: a line on the first bytes, then
// at most one per interval, and the last when every byte has been read. The
// count is the sum over all parts of the most bytes any attempt of that part
// has read, so a part that is sent again does not count twice and the lines
// only rise. Safe for several threads.
class SharedProgress {
 public:
  SharedProgress(int64_t total, absl::Duration interval, ProgressTick onTick, size_t parts);

  // Part `part` has read `bytes` bytes of its body in the current attempt.
  void partRead(size_t part, int64_t bytes);

 private:
  using Clock = std::chrono::steady_clock;

  std::mutex mutex_;
  const int64_t total_;
  const absl::Duration interval_;
  const ProgressTick onTick_;
  std::vector<int64_t> partHigh_;
  int64_t read_ = 0;
  Clock::time_point lastTime_;
  int64_t lastRead_ = 0;
  bool finished_ = false;
};

// The body of one Upload Part: `length` bytes of the file from `offset`, read
// with pread in the pieces the transport asks for (never the whole part in
// memory). A file that ends early fails the part; the last part also checks
// that the file ends where it did when the upload began.
class PartBody final : public BodyReader {
 public:
  PartBody(int fd, int64_t offset, int64_t length, bool lastPart, SharedProgress& progress,
           size_t part);
  Result<Chunk> read(char* buf, size_t len) override;
  // Progress counts each part's bytes once, however often they are read.
  bool rewind() override {
    read_ = 0;
    ended_ = false;
    return true;
  }

 private:
  int fd_;
  int64_t offset_;
  int64_t length_;
  bool lastPart_;
  SharedProgress& progress_;
  size_t part_;
  int64_t read_ = 0;
  bool ended_ = false;
};

}  // namespace ostrel
