#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace ostrel {

// Room kept free beyond the archive's estimated size.
inline constexpr int64_t kDiskSpaceMargin = int64_t{64} << 20;

// The bytes an unprivileged writer may still use on the file system that
// holds `path`; nothing when the file system cannot be asked.
std::optional<int64_t> freeDiskSpace(const std::string& path);

// The room an archive of `sourceBytes` of content is expected to take:
// the content times `ratio` (archive bytes over content bytes of an earlier
// run; 1.0 without one) plus kDiskSpaceMargin.
int64_t archiveSpaceNeeded(int64_t sourceBytes, double ratio);

// Fails with "磁盘空间不足: 需要约 <size>，可用 <size>" when `available`
// is less than `needed`.
Status checkDiskSpace(int64_t needed, int64_t available);

}  // namespace ostrel
