#pragma once

#include "absl/time/time.h"
#include "core/cancel.h"

namespace ostrel {

// What may end one request early besides the transport's own limits: the
// operation's cancellation (the request ends at once with an error of kind
// Cancelled) and a limit on the whole request. The defaults are neither,
// which is what a request that cleans up after a cancelled run is given.
struct RequestLimits {
  CancelToken cancel = {};
  absl::Duration timeout = absl::ZeroDuration();  // zero: the transport's own
};

}  // namespace ostrel
