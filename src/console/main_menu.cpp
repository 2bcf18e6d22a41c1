/*
 * Holds the console's top level: the main menu on a terminal, or a single backup when standard
 * input is not one. The menu is a table of keys and handlers run by runMenuLoop. Leaving through
 * the exit screen ends the process there, while an empty answer returns to the caller. The
 * one-shot run checks the configuration step by step and ends the process with status 1 at the
 * first failure, so later steps can rely on earlier ones.
 */
#include "console/main_menu.h"

#include <vector>

#include "cloud/cos_client.h"
#include "console/backup_screen.h"
#include "console/config_menu.h"
#include "console/dashboard.h"
#include "console/log_menu.h"
#include "console/program_exit.h"
#include "console/restore_menu.h"
#include "console/schedule_menu.h"
#include "console/screen.h"
#include "console/service_menu.h"
#include "console/status_screen.h"
#include "console/terminal.h"
#include "core/config.h"
#include "core/log.h"
#include "service/service_manager.h"

namespace ostrel {

void handleNonInteractiveMode() {
  printLog("info", "正在执行一次性备份...");
  if (!fileExists(kConfigPath)) {
    printLog("error", "配置文件不存在，请先在交互模式下配置");
    exitProcess(1);
  }
  auto cfg = loadConfig(kConfigPath);
  // exitIfError does not return when given an error, so cfg holds a value from here on; the same
  // goes for client below.
  if (!cfg) exitIfError(std::optional<Error>(cfg.error()), "加载配置失败");
  if (cfg->Cos.SecretID.empty() || cfg->Cos.SecretKey.empty()) {
    printLog("error", "腾讯云 COS 认证信息未配置");
    exitProcess(1);
  }
  auto client = createCOSClient(*cfg);
  if (!client) exitIfError(std::optional<Error>(client.error()), "创建COS客户端失败");
  if (!runOneTimeBackup(*cfg, *client, RunTrigger::OneShot)) exitProcess(1);
  printLog("info", "备份完成，程序退出");
}

std::span<const MenuEntry> mainMenuEntries() {
  // Static because the returned span only points at the entries, which must outlive the call.
  static const std::vector<MenuEntry> entries = {
      {"1", "🎯 立即备份", handleImmediateBackup},
      {"2", "🔧 配置管理", handleConfigMenu},
      {"3", "📋 服务管理", handleServiceMenu},
      {"4", "📝 日志管理", handleLogMenu},
      {"5", "🕐 定时任务", handleScheduleMenu},
      {"6", "📊 状态查看", showBasicStatus},
      {"7", "❌ 退出管理", showExitScreen, {"0", "q", "Q", "exit", "quit"}},
      {"8", "📦 云端备份与恢复", handleRestoreMenu},
      // The empty answer leaves the menu without the exit screen.
      {"", "", nullptr},
  };
  return entries;
}

void showExitScreen() {
  const bool running = getServiceRunningStatus().Running;
  // The schedule's state is read out of its display text. Changing that wording in
  // checkScheduleStatus without changing it here would make every schedule look disabled.
  const bool scheduled = checkScheduleStatus().text.find("✅ 定时任务已启用") != std::string::npos;
  printLog("info", "感谢使用 Ostrel！");
  if (running) {
    printLog("info", "✅ 后台服务正在运行中");
    printLog("info", scheduled ? "⏰ 定时备份任务已启用，将自动执行"
                               : "⚠️  定时备份任务未启用，仅服务运行中");
    printLog("info", "💡 可随时重新运行程序进行管理");
  } else {
    printLog("info", "⚠️  后台服务未运行");
    if (scheduled) {
      printLog("info", "⚠️  定时备份任务已配置但服务未启动");
      printLog("info", "💡 请启动服务以启用定时备份功能");
    } else {
      printLog("info", "💡 所有服务已停止，可随时重新启动");
    }
  }
  exitProcess(0);
}

void showInteractiveMenu() {
  if (!isInteractiveInput()) {
    printLog("info", "检测到非交互模式，直接执行备份...");
    // Returns only after a successful backup; the failures end the process inside.
    handleNonInteractiveMode();
    return;
  }
  const auto show = [] {
    clearScreen();
    showMainMenuHeader();
  };
  // An empty answer and input that has truly ended leave the same way.
  (void)runMenuLoop(show, mainMenuEntries());
  printLog("info", "无法获取用户输入，退出程序");
}

}  // namespace ostrel
