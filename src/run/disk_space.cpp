/*
 * Tells whether an archive will fit on a disk: statvfs gives the free bytes, the content size and
 * an earlier run's ratio give the need, and the last function compares them.
 */
#include "run/disk_space.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "absl/strings/str_format.h"
#include "core/text.h"

namespace ostrel {

std::optional<int64_t> freeDiskSpace(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  const long double bytes =
      static_cast<long double>(vfs.f_bavail) * static_cast<long double>(vfs.f_frsize);
  // Converting a value beyond int64_t would be undefined, so it is capped first.
  if (bytes >= static_cast<long double>(std::numeric_limits<int64_t>::max()))
    return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(bytes);
}

int64_t archiveSpaceNeeded(int64_t sourceBytes, double ratio) {
  if (!std::isfinite(ratio) || ratio <= 0) ratio = 1.0;
  // For 1000 MiB of content at ratio 0.5 this is 500 + 64 = 564 MiB.
  const long double estimate = static_cast<long double>(sourceBytes) * ratio + kDiskSpaceMargin;
  if (estimate >= static_cast<long double>(std::numeric_limits<int64_t>::max()))
    return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(std::ceil(estimate));
}

Status checkDiskSpace(int64_t needed, int64_t available) {
  if (available >= needed) return ok();
  return std::unexpected(Error(absl::StrFormat("磁盘空间不足: 需要约 %s，可用 %s",
                                               formatSize(needed), formatSize(available))));
}

}  // namespace ostrel
