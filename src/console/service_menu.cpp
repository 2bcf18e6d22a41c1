/*
 * Runs the service menu and holds the text helpers its action screens share. Each round of
 * runMenuLoop queries the service state, draws it above the options and passes the answer to one
 * action, which does its work and returns for the next drawing.
 */
#include "console/service_menu.h"

#include <chrono>
#include <string>
#include <thread>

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
  const auto show = [] {
    showScreenTitle("📋 服务管理");
    // The state is queried at every drawing, so the effect of an action shows as soon as the menu
    // returns.
    const std::string running = runningText(getServiceRunningStatus());
    const std::string autoStart = getAutoStartStatusText();
    writeStdout(absl::StrFormat("当前状态: %s\n", running));
    writeStdout(absl::StrFormat("开机自启: %s\n", autoStart));
    printLine("\n请选择操作:");
    printLine("  1. 安装开机自启");
    printLine("  2. 启动服务");
    printLine("  3. 停止服务");
    printLine("  4. 重启服务");
    printLine("  5. 查看详细状态");
    printLine("  6. 卸载服务");
    printLine("  0. 返回主菜单");
  };
  (void)runMenuLoop(show, "请输入选项 [0-6]: ", [](const std::string& answer) {
    // Whole strings are compared, so an empty answer or "01" falls through to rejectOption.
    if (answer == "0") return MenuStep::Leave;
    if (answer == "1") {
      installAutoStart();
    } else if (answer == "2") {
      startService();
    } else if (answer == "3") {
      stopService();
    } else if (answer == "4") {
      restartService();
    } else if (answer == "5") {
      showDetailedServiceStatus();
    } else if (answer == "6") {
      uninstallService();
    } else {
      rejectOption();
    }
    return MenuStep::Again;
  });
}

}  // namespace ostrel
