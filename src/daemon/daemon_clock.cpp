#include "daemon/daemon_clock.h"

#include <uv.h>

#include <cstdint>

#include "core/clock.h"

namespace ostrel {
namespace {

class SystemClock final : public DaemonClock {
 public:
  absl::Time wall() const override { return currentTime(); }
  // libuv's own clock: the one its timers are measured against.
  absl::Duration monotonic() const override {
    return absl::Nanoseconds(static_cast<int64_t>(uv_hrtime()));
  }
};

}  // namespace

const DaemonClock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace ostrel
