#pragma once

// Pieces of the upload that tests and benchmarks reach directly. The program
// itself only calls uploadToCOS.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "absl/time/time.h"

namespace ostrel::upload_internal {

// The interval between progress lines for a PROGRESS_INTERVAL value (nullopt:
// unset). Logs the warning for an unusable value and falls back to 1s.
absl::Duration settleProgressInterval(std::optional<std::string_view> value);

// The progress printer: logs one "进度: ..." line at level upload.
void printProgress(int64_t read, int64_t total, int64_t rate, absl::Duration eta);

// Replaces the pause between upload attempts, for tests only: the warning
// still names the real pause, the function receives it instead of sleeping.
// An empty function restores the real sleep.
void setRetryPauseForTesting(std::function<void(absl::Duration)> pause);

}  // namespace ostrel::upload_internal
