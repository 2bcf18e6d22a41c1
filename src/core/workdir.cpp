#include "core/workdir.h"

#include "core/fs.h"
#include "core/log.h"

namespace ostrel {

Status setupDirectories() {
  if (auto r = makeDirs(kConfigDir, 0755); !r)
    return std::unexpected(Error::wrap("创建配置目录失败: %w", r.error()));
  if (auto r = makeDirs(kLogsDir, 0755); !r)
    return std::unexpected(Error::wrap("创建日志目录失败: %w", r.error()));
  if (auto r = makeDirs(kTmpDir, 0755); !r)
    return std::unexpected(Error::wrap("创建临时目录失败: %w", r.error()));
  return ok();
}

Status prepareTempDir() {
  if (auto r = removeAll(kTmpDir); !r)
    return std::unexpected(Error::wrap("清理临时目录失败: %w", r.error()));
  if (auto r = makeDirs(kTmpDir, 0755); !r)
    return std::unexpected(Error::wrap("创建临时目录失败: %w", r.error()));
  return ok();
}

void cleanupTempDir() { exitIfError(removeAll(kTmpDir), "清理临时目录失败"); }

void exitIfError(const std::optional<Error>& err, std::string_view msg) {
  if (!err) return;
  printLog("error", std::string(msg) + ": " + err->message());
  exitProcess(1);
}

}  // namespace ostrel
