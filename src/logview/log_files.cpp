#include "logview/log_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/fs.h"
#include "util/platform.h"

namespace ostrel {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

}  // namespace

bool isLogFileName(std::string_view name) { return name.ends_with(".log"); }

Result<std::vector<LogFileInfo>> getLogFiles(const std::string& dir) {
  DirHandle d(::opendir(dir.c_str()));
  if (!d) return std::unexpected(systemError("open " + dir));
  std::vector<LogFileInfo> files;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(systemError("readdir " + dir));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !isLogFileName(name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, 0) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    files.push_back({std::string(name), static_cast<int64_t>(st.st_size), absl::TimeFromTimespec(modificationTime(st))});
  }
  std::stable_sort(files.begin(), files.end(), [](const LogFileInfo& a, const LogFileInfo& b) {
    return a.ModTime < b.ModTime;
  });
  return files;
}

std::string logFilePath(const LogFileInfo& file) { return joinPath(kLogDir, file.Name); }

}  // namespace ostrel
