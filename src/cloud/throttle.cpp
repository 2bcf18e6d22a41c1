/*
 * Limits request bodies to a shared byte rate: a read first draws its allowance from the bucket,
 * sleeping if needed, then reads no more than that from the inner body.
 */
#include "cloud/throttle.h"

#include <algorithm>
#include <thread>

namespace ostrel {

Throttle::Throttle(int64_t bytesPerSecond)
    : rate_(static_cast<double>(std::max<int64_t>(bytesPerSecond, 1))),
      burst_(std::max(rate_ / 10, 1.0)),
      tokens_(burst_),
      last_(Clock::now()) {}

size_t Throttle::take(size_t want) {
  const double granted = std::clamp(static_cast<double>(want), 1.0, burst_);
  Clock::duration wait{};
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
    tokens_ -= granted;
    // The bytes are promised now; the reader waits until they are earned.
    if (tokens_ < 0) {
      // At 1,000,000 bytes/s the bucket holds 100,000. Three simultaneous requests for 100,000
      // wait about 0, 0.1 and 0.2 s, sleeping outside the lock so others can queue their debt.
      wait = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(-tokens_ / rate_));
    }
  }
  if (wait > Clock::duration::zero()) std::this_thread::sleep_for(wait);
  return static_cast<size_t>(granted);
}

Result<BodyReader::Chunk> ThrottledBody::read(char* buf, size_t len) {
  if (throttle_ == nullptr || len == 0) return inner_.read(buf, len);
  const size_t granted = throttle_->take(len);
  return inner_.read(buf, granted);
}

}  // namespace ostrel
