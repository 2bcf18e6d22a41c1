#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "logview/log_files.h"

namespace ostrel {

// The choices of the clean-up and export screens over a listing (oldest
// first); selections keep the listing's order.

// `now` moved back by `days` calendar days in `zone`, keeping the clock time
// (so not always days x 24 hours across a daylight-saving change). A clock
// time that day has twice, or not at all, reads as the earlier instant.
absl::Time daysBefore(absl::Time now, absl::TimeZone zone, int64_t days);

// The files modified strictly earlier than `cutoff`.
std::vector<LogFileInfo> olderThan(const std::vector<LogFileInfo>& files, absl::Time cutoff);

// The files modified strictly later than `cutoff`.
std::vector<LogFileInfo> newerThan(const std::vector<LogFileInfo>& files, absl::Time cutoff);

// All but the newest `keep` files of the listing.
std::vector<LogFileInfo> allButNewest(const std::vector<LogFileInfo>& files, size_t keep);

// The sum of the current sizes of the files at `paths`; a file whose status
// cannot be read (gone since the listing) adds nothing.
int64_t currentTotalSize(const std::vector<std::string>& paths);

}  // namespace ostrel
