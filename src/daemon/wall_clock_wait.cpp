#include "daemon/wall_clock_wait.h"

#include <algorithm>

namespace ostrel {

Wake waitForWake(WakeSource& source, const DaemonClock& clock, std::optional<absl::Time> deadline,
                 absl::Duration checkInterval) {
  bool due = false;
  bool moved = false;
  bool armed = false;
  absl::Time lastWall;
  absl::Duration lastMonotonic;
  // Reads both clocks; notes a due deadline or a jump of the wall clock.
  auto readClocks = [&] {
    const absl::Time wall = clock.wall();
    const absl::Duration monotonic = clock.monotonic();
    const absl::Duration wallStep = wall - lastWall;
    const absl::Duration monotonicStep = monotonic - lastMonotonic;
    lastWall = wall;
    lastMonotonic = monotonic;
    if (wall >= *deadline) {
      due = true;
    } else if (absl::AbsDuration(wallStep - monotonicStep) > kClockJumpTolerance) {
      moved = true;
    }
  };
  for (;;) {
    if (source.stopRequested()) return Wake::Stop;
    if (due) return Wake::Timer;
    if (source.takeReloadRequest()) return Wake::Reload;
    if (moved) return Wake::ClockMoved;
    if (deadline && !armed) {
      armed = true;
      // The first reading: the clocks are compared from here on.
      lastWall = clock.wall();
      lastMonotonic = clock.monotonic();
      due = lastWall >= *deadline;
      continue;
    }
    // One step towards the deadline: at most checkInterval of the monotonic
    // clock, after which the wall clock is read again. The steps run on the
    // monotonic clock and the deadline is wall time: should the two
    // disagree, the wait goes on for the rest instead of ending early (an
    // early run would be followed by a second one the same day).
    std::optional<absl::Duration> step;
    if (deadline) step = std::min(*deadline - lastWall, checkInterval);
    if (source.sleepFor(step) && deadline) readClocks();
  }
}

}  // namespace ostrel
