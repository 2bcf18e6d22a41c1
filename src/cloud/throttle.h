#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "cloud/body.h"
#include "core/error.h"

namespace ostrel {

// A token bucket over every request body of one upload: all the requests
// that send at once (a single PUT, or the parts in flight together) draw
// from it, so that together they stay within `bytesPerSecond`. Safe for
// several threads.
class Throttle {
 public:
  explicit Throttle(int64_t bytesPerSecond);

  // Waits until up to `want` bytes may go, and returns how many (at least 1,
  // at most a tenth of a second's worth).
  size_t take(size_t want);

 private:
  using Clock = std::chrono::steady_clock;

  std::mutex mutex_;
  const double rate_;   // bytes per second
  const double burst_;  // the most bytes the bucket holds
  double tokens_;       // negative: bytes already promised to waiting readers
  Clock::time_point last_;
};

// A request body that hands on its inner body's bytes no faster than the
// throttle allows (as they come without one). The bytes are drawn before the
// inner body is read, so progress counted by the inner body follows the
// capped rate.
class ThrottledBody final : public BodyReader {
 public:
  ThrottledBody(BodyReader& inner, Throttle* throttle) : inner_(inner), throttle_(throttle) {}
  Result<Chunk> read(char* buf, size_t len) override;
  bool rewind() override { return inner_.rewind(); }

 private:
  BodyReader& inner_;
  Throttle* throttle_;
};

}  // namespace ostrel
