// The service menu's install, start, stop and restart screens.
#include "console/screen.h"
#include "console/service_menu.h"
#include "console/service_screens.h"
#include "console/terminal.h"
#include "core/log.h"
#include "service/service_manager.h"

namespace ostrel {

// Success is reported in two stages: the first line rests on Install's own result, the next two on
// what Status says afterwards, so either of those can be missing after a successful install.
void installAutoStart() {
  showActionTitle("🔧 安装开机自启服务");
  printLog("info", "正在安装系统服务...");
  if (auto installed = getServiceManager()->Install(); !installed) {
    showErrorAndWait(
        installed.error(), "安装服务失败",
        {"确保已安装 Command Line Tools", "检查 ~/Library/LaunchAgents 目录权限",
         "尝试手动执行: launchctl load ~/Library/LaunchAgents/com.ostrel.daemon.plist"});
    // Leaving here keeps the success line and the status query from following an error.
    return;
  }
  printLog("info", "✅ 开机自启服务安装成功");
  // One snapshot serves both tests below, so the two lines describe the same moment.
  ServiceStatus status = getServiceManager()->Status();
  if (status.Installed) printLog("info", "✅ 服务已注册到系统");
  if (status.AutoStart) printLog("info", "✅ 开机自启已启用");
  pauseForKey();
}

void startService() {
  showActionTitle("▶️  启动服务");
  printLog("info", "正在启动服务...");
  if (auto started = getServiceManager()->Start(); !started) {
    showErrorAndWait(started.error(), "启动服务失败",
                     {"检查服务是否已安装", "查看服务日志获取详细错误信息", "尝试重启整个系统"});
    return;
  }
  printLog("info", "✅ 服务启动成功");
  // Start returning without an error does not yet show that the process stays up, so the state is
  // looked at again after a short wait.
  reportStartedService();
  pauseForKey();
}

void stopService() {
  showActionTitle("⏹️  停止服务");
  printLog("info", "正在停止服务...");
  if (auto stopped = getServiceManager()->Stop(); !stopped) {
    showErrorAndWait(
        stopped.error(), "停止服务失败",
        {"检查服务是否正在运行", "确认有足够的权限停止服务", "查看服务日志了解详细错误"});
    return;
  }
  // This line reports that the stop request succeeded; whether the service is really down is asked
  // separately below.
  printLog("info", "✅ 服务停止成功");
  // launchd may already have started a job with KeepAlive again.
  if (!getServiceManager()->Status().Running) printLog("info", "✅ 服务已停止");
  pauseForKey();
}

void restartService() {
  showActionTitle("🔄 重启服务");
  printLog("info", "正在重启服务...");
  if (auto restarted = getServiceManager()->Restart(); !restarted) {
    showErrorAndWait(restarted.error(), "重启服务失败", {"检查服务状态和系统权限"});
  } else {
    // The same delayed check as after a start follows, so this path takes at least three seconds
    // before the pause.
    printLog("info", "✅ 服务重启成功");
    reportStartedService();
  }
  pauseForKey();
}

}  // namespace ostrel
