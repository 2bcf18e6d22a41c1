#pragma once

#include "absl/time/time.h"

namespace ostrel {

// The two clocks the daemon's schedule reads. The run times are wall-clock
// times; the waits run on the monotonic clock, which never goes back and, on
// macOS, stands still while the machine sleeps. Comparing the two tells a
// wall clock that was set, or a machine that slept, from time that passed.
// Tests put a clock of their own in its place.
class DaemonClock {
 public:
  virtual ~DaemonClock() = default;
  // The wall clock.
  virtual absl::Time wall() const = 0;
  // The monotonic clock, from an arbitrary start.
  virtual absl::Duration monotonic() const = 0;
};

// The process's clocks: currentTime(), and the monotonic clock the event
// loop's timers run on.
const DaemonClock& systemClock();

}  // namespace ostrel
