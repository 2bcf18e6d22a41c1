/*
 * Lists a directory's log files by filtering its entries on name and status, then sorting them by
 * modification time.
 */
#include "logview/log_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/fs.h"
#include "util/directory.h"
#include "util/platform.h"

namespace ostrel {

bool isLogFileName(std::string_view name) { return name.ends_with(".log"); }

Result<std::vector<LogFileInfo>> getLogFiles(const std::string& dir) {
  Directory d = Directory::open(dir);
  if (!d.valid()) return std::unexpected(systemError("open " + dir, d.error()));
  std::vector<LogFileInfo> files;
  for (DirItem item; d.next(item);) {
    if (!isLogFileName(item.name)) continue;
    struct stat st;
    // Flag 0 follows symbolic links; the name is resolved against the open directory, not the
    // working directory.
    if (::fstatat(d.fd(), item.name.data(), &st, 0) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    files.push_back({std::string(item.name), static_cast<int64_t>(st.st_size),
                     absl::TimeFromTimespec(modificationTime(st))});
  }
  // Checked after the loop, so a read that fails part-way returns the error, not a partial
  // listing.
  if (d.error() != 0) return std::unexpected(systemError("readdir " + dir, d.error()));
  // Files with equal times keep the order in which the directory gave them.
  std::stable_sort(files.begin(), files.end(), [](const LogFileInfo& a, const LogFileInfo& b) {
    return a.ModTime < b.ModTime;
  });
  return files;
}

std::string logFilePath(const LogFileInfo& file) { return joinPath(kLogsDir, file.Name); }

}  // namespace ostrel
