/*
 * Repeats an operation with doubling pauses until it succeeds, its attempts run out, or a
 * cancelled or permanent error ends it. withRetries gets the pause from retryBackoff, reports it
 * and waits in pauseBeforeRetry, which sleeps in short slices to notice a cancellation. A
 * process-wide function, guarded by a mutex, can replace the sleep.
 */
#include "cloud/retry.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace ostrel {
namespace {

const absl::Duration kFirstPause = absl::Milliseconds(500);
// How often a pause looks at its token.
const absl::Duration kPauseSlice = absl::Milliseconds(20);

std::mutex pauseMutex;
std::function<void(absl::Duration)>& pauseOverride() {
  // Never freed, so a thread still pausing at process exit finds it intact.
  static auto* pause = new std::function<void(absl::Duration)>;
  return *pause;
}

}  // namespace

Status withRetries(const std::function<Status(int attempt)>& attempt, const RetryWarning& warn,
                   const RetryOptions& options) {
  std::optional<Error> last;
  for (int n = 1; n <= options.attempts; ++n) {
    if (options.cancel.cancelled()) return std::unexpected(cancelledError());
    Status result = attempt(n);
    if (result) return ok();
    last = result.error();
    // Leaving here spares the last failure a warning and a pointless pause.
    if (n == options.attempts || last->is(ErrorKind::Cancelled) || last->is(ErrorKind::Permanent)) {
      break;
    }
    const absl::Duration backoff = retryBackoff(n);
    if (warn) warn(n, backoff, *last);
    pauseBeforeRetry(backoff, options.cancel);
  }
  // Reached only when options.attempts is below 1.
  if (!last) return std::unexpected(Error("没有进行任何尝试"));
  return std::unexpected(std::move(*last));
}

absl::Duration retryBackoff(int attempt) {
  // Attempts 1, 2 and 3 give 500ms, 1s and 2s; the clamp keeps the shift between 0 and 20.
  return kFirstPause * (int64_t{1} << std::clamp(attempt - 1, 0, 20));
}

void pauseBeforeRetry(absl::Duration pause, const CancelToken& cancel) {
  std::function<void(absl::Duration)> override;
  {
    std::lock_guard lock(pauseMutex);
    // Copied so that pauseMutex is not held during the call.
    override = pauseOverride();
  }
  if (override) {
    // Parts retry on several threads; a test's recorder sees one call at a time.
    static std::mutex callMutex;
    std::lock_guard lock(callMutex);
    override(pause);
    return;
  }
  const auto end = std::chrono::steady_clock::now() + absl::ToChronoNanoseconds(pause);
  while (!cancel.cancelled()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        end - now, absl::ToChronoNanoseconds(kPauseSlice)));
  }
}

Error permanentError(Error cause) {
  return Error::wrap("%w", std::move(cause), ErrorKind::Permanent);
}

void setRetryPauseForTesting(std::function<void(absl::Duration)> pause) {
  std::lock_guard lock(pauseMutex);
  pauseOverride() = std::move(pause);
}

}  // namespace ostrel
