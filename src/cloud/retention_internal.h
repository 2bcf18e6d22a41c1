#pragma once

// Pieces of the retention that tests and benchmarks reach directly. The
// program itself only calls deleteExpiredBackups.

#include <cstdint>
#include <string>

#include "absl/time/time.h"
#include "cloud/cos_client.h"
#include "core/cancel.h"
#include "core/error.h"

namespace ostrel::retention_internal {

// `now` moved back keepDays calendar days in `zone`, same wall-clock time.
absl::Time retentionCutoff(absl::Time now, absl::TimeZone zone, int64_t keepDays);

struct RetentionRun {
  absl::Time now;
  absl::TimeZone zone;
  int workers = 5;
  CancelToken cancel = {};  // stops the listing and the deletions still queued
};

// deleteExpiredBackups with the clock, the zone and the number of deletion
// workers given by the caller.
Status deleteExpiredBackups(const CosClient& client, const std::string& cosBasePath,
                            int64_t keepDays, const RetentionRun& run);

}  // namespace ostrel::retention_internal
