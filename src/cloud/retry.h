#pragma once

// The one retry loop of every transfer: the upload and its parts, the
// restore's download and the health-check pings.

#include <functional>

#include "absl/time/time.h"
#include "core/cancel.h"
#include "core/error.h"

namespace ostrel {

struct RetryOptions {
  int attempts = 3;
  // Checked before every attempt and during the pauses: a cancelled token
  // ends the loop with cancelledError() before the next attempt.
  CancelToken cancel = {};
};

// Told of a failed attempt that will be tried again, before its pause.
using RetryWarning = std::function<void(int attempt, absl::Duration pause, const Error& error)>;

// Runs `attempt` (given its number, from 1) until it succeeds, at most
// options.attempts times, with the pauses of retryBackoff between them. An
// error of kind Cancelled or Permanent is not tried again. Returns the last
// error (the attempt's own, or the cancellation's).
Status withRetries(const std::function<Status(int attempt)>& attempt, const RetryWarning& warn,
                   const RetryOptions& options = {});

// The pause after failed attempt 1, 2, ... (500ms, 1s, ...).
absl::Duration retryBackoff(int attempt);

// Takes the pause; returns early when `cancel` is cancelled.
void pauseBeforeRetry(absl::Duration pause, const CancelToken& cancel = {});

// `cause`, marked as one that trying again cannot help (kind Permanent,
// the text unchanged).
Error permanentError(Error cause);

// Replaces the pause between attempts, for tests only: the warning still
// names the real pause, the function receives it instead of sleeping. An
// empty function restores the real sleep.
void setRetryPauseForTesting(std::function<void(absl::Duration)> pause);

}  // namespace ostrel
