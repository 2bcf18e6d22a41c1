#pragma once

#include <string>

#include "absl/time/time.h"

namespace ostrel {

// The wall clock. Read through the C library (not Abseil's cycle-clock
// estimate) so that tools which shift the process clock shift ours too.
absl::Time currentTime();

// The machine's local zone (from TZ or /etc/localtime).
absl::TimeZone localZone();

// "YYYY-MM-DD HH:MM:SS" in the given zone (local by default).
std::string formatTimestamp(absl::Time t);
std::string formatTimestamp(absl::Time t, absl::TimeZone zone);

}  // namespace ostrel
