#pragma once

#include <optional>

#include "absl/time/time.h"
#include "daemon/daemon_clock.h"

namespace ostrel {

// What ended a wait of the daemon.
enum class Wake {
  Stop,        // SIGINT or SIGTERM arrived
  Reload,      // the configuration file was written
  Timer,       // the wall clock reached the deadline
  ClockMoved,  // the wall clock jumped (set by hand, or the machine slept)
               // and has not reached the deadline
};

// How often a wait with a deadline reads the wall clock again. The loop's
// timers run on the monotonic clock, which on macOS stands still while the
// machine sleeps; reading the wall clock at least this often starts a run
// whose time went by during a sleep within this long of waking.
inline constexpr absl::Duration kWallClockCheckInterval = absl::Minutes(1);

// A wall clock that moved this much more (or less) than the monotonic clock
// between two readings was set, or the machine slept.
inline constexpr absl::Duration kClockJumpTolerance = absl::Seconds(5);

// The requests a wait listens for besides the clock.
class WakeSource {
 public:
  virtual ~WakeSource() = default;
  // Blocks until a stop or reload request is pending or, when a timeout is
  // given, that much time has passed on the monotonic clock. True when the
  // time ran out (a request may have come as well).
  virtual bool sleepFor(std::optional<absl::Duration> timeout) = 0;
  // A stop request is pending; it stays pending.
  virtual bool stopRequested() = 0;
  // Uses up one pending reload request; false when there is none.
  virtual bool takeReloadRequest() = 0;
};

// Waits for a stop request, a reload request or, when a deadline is given,
// the wall clock reaching it. The wall clock is read at least every
// `checkInterval`; when it has moved by more than the monotonic clock (or
// less) since the last reading, and the deadline is still ahead, the wait
// returns ClockMoved so that the caller can compute the deadline again.
// Pending requests return at once; a stop goes before the timer, and the
// timer before a reload. A reload request is used up by being returned; a
// stop request is not.
Wake waitForWake(WakeSource& source, const DaemonClock& clock,
                 std::optional<absl::Time> deadline,
                 absl::Duration checkInterval = kWallClockCheckInterval);

}  // namespace ostrel
