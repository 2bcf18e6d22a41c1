/*
 * Picks the part size from a bound on the archive's size, fails early on a bound too large, and
 * reads the test overrides.
 */
#include "cloud/stream_parts.h"

#include <algorithm>

#include "absl/strings/str_format.h"
#include "cloud/upload_internal.h"
#include "core/text.h"
#include "util/environment.h"

namespace ostrel {

Result<int64_t> streamPartSize(int64_t bound, int64_t leastPart) {
  // 1.25 × bound / 9,000 = bound / 7,200, rounded up.
  constexpr int64_t kDivisor = kStreamPlannedParts * 4 / 5;
  // Adding 1 after the division cannot overflow, as rounding up beforehand could; bounds up to
  // 112.5 GiB want no more than the default 16 MiB.
  const int64_t wanted = bound / kDivisor + (bound % kDivisor != 0 ? 1 : 0);
  // Checked before the clamp below, which would hide the excess.
  if (wanted > kStreamMostPart) {
    return std::unexpected(Error(absl::StrFormat(
        "归档可能超过 %s，超出 COS 分块上传的上限，无法边压缩边上传", formatSize(bound))));
  }
  return std::min(kStreamMostPart, std::max(leastPart, wanted));
}

int64_t streamPartSizeAt(int64_t partSize, int64_t number) {
  if (number <= kStreamPlannedParts) return partSize;
  // With 16 MiB parts, part 9,001 is 32 MiB; with 3 GiB parts, 5 GiB.
  return std::min(kStreamMostPart, partSize * 2);
}

int64_t streamLeastPart() {
  return upload_internal::uploadLimits(std::nullopt, environmentValue("OSTREL_TEST_PART_SIZE"))
      .partSize;
}

std::optional<int64_t> streamTestMemoryBudget() {
  return positiveEnvironmentNumber("OSTREL_TEST_MEMORY_BUDGET");
}

}  // namespace ostrel
