#include "logview/log_selection.h"

#include <sys/stat.h>

#include <algorithm>

#include "absl/time/civil_time.h"

namespace ostrel {

absl::Time daysBefore(absl::Time now, absl::TimeZone zone, int64_t days) {
  // Beyond a hundred million days (some 270,000 years) every file is newer
  // than the cutoff anyway; the bound keeps the calendar far from overflow.
  constexpr int64_t kMaxDays = 100000000;
  days = std::clamp<int64_t>(days, -kMaxDays, kMaxDays);
  const absl::CivilSecond local = absl::ToCivilSecond(now, zone);
  const absl::CivilDay day = absl::CivilDay(local) - days;
  const absl::CivilSecond back(day.year(), day.month(), day.day(), local.hour(), local.minute(),
                               local.second());
  const absl::TimeZone::TimeInfo info = zone.At(back);
  // The clock's fraction of a second stays too (zone offsets are whole seconds).
  const absl::Duration subsecond = now - absl::FromUnixSeconds(absl::ToUnixSeconds(now));
  return std::min(info.pre, info.post) + subsecond;
}

std::vector<LogFileInfo> olderThan(const std::vector<LogFileInfo>& files, absl::Time cutoff) {
  std::vector<LogFileInfo> out;
  for (const LogFileInfo& f : files) {
    if (f.ModTime < cutoff) out.push_back(f);
  }
  return out;
}

std::vector<LogFileInfo> newerThan(const std::vector<LogFileInfo>& files, absl::Time cutoff) {
  std::vector<LogFileInfo> out;
  for (const LogFileInfo& f : files) {
    if (f.ModTime > cutoff) out.push_back(f);
  }
  return out;
}

std::vector<LogFileInfo> allButNewest(const std::vector<LogFileInfo>& files, size_t keep) {
  if (files.size() <= keep) return {};
  return std::vector<LogFileInfo>(files.begin(), files.end() - static_cast<ptrdiff_t>(keep));
}

int64_t currentTotalSize(const std::vector<std::string>& paths) {
  int64_t total = 0;
  for (const std::string& path : paths) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) total += static_cast<int64_t>(st.st_size);
  }
  return total;
}

}  // namespace ostrel
