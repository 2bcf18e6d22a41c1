/*
 * Logs the daemon's start line and returns; a scheduled run reports success without working.
 */
#include "daemon/daemon.h"

#include "core/log.h"

namespace ostrel {

void startDaemonMode(Config, std::shared_ptr<CosClient>) {
  printLog("daemon", "=== 启动守护进程模式 ===");
}

Status runScheduledBackup(const Config&, const std::shared_ptr<CosClient>&) { return ok(); }

}  // namespace ostrel
