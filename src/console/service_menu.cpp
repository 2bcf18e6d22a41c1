#include "console/service_menu.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"
#include "console/screen.h"
#include "console/service_screens.h"
#include "console/terminal.h"
#include "core/log.h"

namespace ostrel {

std::string runningText(const RunningState& state) {
  if (state.Running) return absl::StrFormat("● 运行中 (PID: %d)", state.PID);
  return "○ 已停止";
}

// Unlike showScreenTitle this does not clear the terminal, so an action's output continues below
// the menu.
void showActionTitle(std::string_view title) {
  printLine(title);
  printRule('-', 30);
}

void reportStartedService() {
  printLog("info", "正在等待服务启动...");
  // Gives the service time to come up, or to fail early, before its state is read; the console is
  // blocked meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ServiceStatus status = getServiceManager()->Status();
  if (status.Running) {
    printLog("info", absl::StrFormat("✅ 服务正在运行 (PID: %d)", status.PID));
  } else {
    printLog("warn", "⚠️  服务已停止，请检查配置");
  }
}

void handleServiceMenu() {
  static const std::vector<MenuEntry> entries = {
      {"1", "安装开机自启", installAutoStart},
      {"2", "启动服务", startService},
      {"3", "停止服务", stopService},
      {"4", "重启服务", restartService},
      {"5", "查看详细状态", showDetailedServiceStatus},
      {"6", "卸载服务", uninstallService},
      {"0", "返回主菜单", nullptr},
  };
  const auto show = [] {
    showScreenTitle("📋 服务管理");
    const std::string running = runningText(getServiceRunningStatus());
    const std::string autoStart = getAutoStartStatusText();
    writeStdout(absl::StrFormat("当前状态: %s\n", running));
    writeStdout(absl::StrFormat("开机自启: %s\n\n", autoStart));
  };
  (void)runMenuLoop(show, entries);
}

}  // namespace ostrel
