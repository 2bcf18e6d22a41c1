#include "console/main_menu.h"

#include <sys/stat.h>

#include <cerrno>

#include "cloud/cos_client.h"
#include "console/terminal.h"
#include "core/config.h"
#include "core/log.h"
#include "core/workdir.h"
#include "engine/backup_job.h"

namespace ostrel {

// One backup run for callers without a terminal (cron, a pipe, a script).
void handleNonInteractiveMode() {
  printLog("info", "正在执行一次性备份...");
  struct stat st;
  if (::stat(kConfigPath, &st) != 0 && errno == ENOENT) {
    printLog("error", "配置文件不存在，请先在交互模式下配置");
    exitProcess(1);
  }
  auto cfg = loadConfig(kConfigPath);
  if (!cfg) exitIfError(std::optional<Error>(cfg.error()), "加载配置失败");
  if (cfg->Cos.SecretID.empty() || cfg->Cos.SecretKey.empty()) {
    printLog("error", "腾讯云 COS 认证信息未配置");
    exitProcess(1);
  }
  auto client = createCOSClient(*cfg);
  if (!client) exitIfError(std::optional<Error>(client.error()), "创建COS客户端失败");
  performOneTimeBackup(*cfg, *client);
  printLog("info", "备份完成，程序退出");
}

void showInteractiveMenu() {
  if (!isInteractiveInput()) {
    printLog("info", "检测到非交互模式，直接执行备份...");
    handleNonInteractiveMode();
    return;
  }
  // The menus come with the console screens; until then a terminal gets a
  // pointer to the way that works.
  writeStdout("交互式菜单尚未提供，请以非交互方式运行一次备份（例如: true | ./ostrel）\n");
}

}  // namespace ostrel
