/*
 * Reads the system's real-time clock as an Abseil time and formats times to whole seconds, in the
 * local zone unless another is given.
 */
#include "core/clock.h"

#include <time.h>

namespace ostrel {

absl::Time currentTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return absl::TimeFromTimespec(ts);
}

absl::TimeZone localZone() { return absl::LocalTimeZone(); }

std::string formatTimestamp(absl::Time t) { return formatTimestamp(t, localZone()); }

std::string formatTimestamp(absl::Time t, absl::TimeZone zone) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%S", t, zone);
}

}  // namespace ostrel
