/*
 * Creates the working directories and, as a separate step, swaps the temporary one for an empty,
 * private one. Each failure is wrapped with the step that failed, and later steps are then
 * skipped.
 */
#include "core/workdir.h"

#include <sys/stat.h>

#include "core/fs.h"

namespace ostrel {
namespace {

// A new tmp/ with mode 0700 whatever the umask took away.
Status makeTempDir() {
  OSTREL_TRY(makeDirs(kTmpDir, 0700));
  if (::chmod(kTmpDir, 0700) != 0) {
    return std::unexpected(systemError(std::string("chmod ") + kTmpDir));
  }
  return ok();
}

}  // namespace

Status setupDirectories() {
  if (auto r = makeDirs(kConfigDir, 0755); !r)
    return std::unexpected(Error::wrap("创建配置目录失败: %w", r.error()));
  if (auto r = makeDirs(kLogsDir, 0755); !r)
    return std::unexpected(Error::wrap("创建日志目录失败: %w", r.error()));
  if (auto r = makeDirs(kTmpDir, 0755); !r)
    return std::unexpected(Error::wrap("创建临时目录失败: %w", r.error()));
  return ok();
}

// Deletes everything in kTmpDir, so it must run before anything there is needed. The directory is
// removed rather than emptied, and its 0755 mode from setupDirectories gives way to 0700.
Status prepareTempDir() {
  if (auto r = removeAll(kTmpDir); !r)
    return std::unexpected(Error::wrap("清理临时目录失败: %w", r.error()));
  if (auto r = makeTempDir(); !r)
    return std::unexpected(Error::wrap("创建临时目录失败: %w", r.error()));
  return ok();
}

}  // namespace ostrel
