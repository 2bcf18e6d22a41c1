/*
 * Drives the console's top level: it prints the menu, maps the answer to a choice and calls the
 * matching screen, then starts over when that screen returns. The loop ends when input runs out,
 * on an empty answer, or through the exit screen, which ends the process. Without an interactive
 * input the menu is skipped and a single backup runs, with problems reported through the exit
 * status.
 */
#include "console/main_menu.h"

#include "cloud/cos_client.h"
#include "console/backup_screen.h"
#include "console/config_menu.h"
#include "console/dashboard.h"
#include "console/log_menu.h"
#include "console/program_exit.h"
#include "console/schedule_menu.h"
#include "console/screen.h"
#include "console/service_menu.h"
#include "console/status_screen.h"
#include "console/terminal.h"
#include "core/config.h"
#include "core/log.h"
#include "service/service_manager.h"

namespace ostrel {

// The checks go from cheap to costly: file present, file loads, credentials filled in, client
// created. Each one ends the process on failure, so the backup starts only with all of them met;
// on success the function returns normally.
void handleNonInteractiveMode() {
  printLog("info", "正在执行一次性备份...");
  if (!fileExists(kConfigPath)) {
    printLog("error", "配置文件不存在，请先在交互模式下配置");
    exitProcess(1);
  }
  auto cfg = loadConfig(kConfigPath);
  // The optional always holds an error here, so exitIfError ends the process and the use of `cfg`
  // below is reached only with a loaded configuration.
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

// The numbers must stay in step with parseMainMenuAnswer, which maps them to choices.
void showMainMenuOptions() {
  printLine("请选择操作:");
  printLine("  1. 🎯 立即备份");
  printLine("  2. 🔧 配置管理");
  printLine("  3. 📋 服务管理");
  printLine("  4. 📝 日志管理");
  printLine("  5. 🕐 定时任务");
  printLine("  6. 📊 状态查看");
  printLine("  7. ❌ 退出管理");
}

MainMenuChoice parseMainMenuAnswer(std::string_view answer) {
  if (answer.empty()) return MainMenuChoice::NoAnswer;
  // The words are compared before the length check, which would otherwise reject them; case
  // counts, so "Exit" is invalid.
  if (answer == "exit" || answer == "quit") return MainMenuChoice::Exit;
  // Longer answers are refused whole, so "12" does not run option 1.
  if (answer.size() != 1) return MainMenuChoice::Invalid;
  switch (answer[0]) {
    case '1':
      return MainMenuChoice::ImmediateBackup;
    case '2':
      return MainMenuChoice::ConfigMenu;
    case '3':
      return MainMenuChoice::ServiceMenu;
    case '4':
      return MainMenuChoice::LogMenu;
    case '5':
      return MainMenuChoice::ScheduleMenu;
    case '6':
      return MainMenuChoice::BasicStatus;
    case '0':
    case '7':
    case 'q':
    case 'Q':
      return MainMenuChoice::Exit;
    default:
      return MainMenuChoice::Invalid;
  }
}

void showExitScreen() {
  const bool running = getServiceRunningStatus().Running;
  // The schedule state is read from the status text, so this phrase must match the wording
  // checkScheduleStatus uses.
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
    handleNonInteractiveMode();
    return;
  }
  for (;;) {
    // A submenu that met the end of the input has returned here: nothing
    // more can be read, so leave as on an empty answer.
    if (inputEnded()) {
      printLog("info", "无法获取用户输入，退出程序");
      return;
    }
    clearScreen();
    showMainMenuHeader();
    showMainMenuOptions();
    const std::string answer = getUserInput("请输入选项 [1-7]: ");
    switch (parseMainMenuAnswer(answer)) {
      case MainMenuChoice::ImmediateBackup:
        handleImmediateBackup();
        break;
      case MainMenuChoice::ConfigMenu:
        handleConfigMenu();
        break;
      case MainMenuChoice::ServiceMenu:
        handleServiceMenu();
        break;
      case MainMenuChoice::LogMenu:
        handleLogMenu();
        break;
      case MainMenuChoice::ScheduleMenu:
        handleScheduleMenu();
        break;
      case MainMenuChoice::BasicStatus:
        showBasicStatus();
        break;
      case MainMenuChoice::Exit:
        // No break is needed: showExitScreen is declared [[noreturn]], so control cannot run on
        // into the next case.
        showExitScreen();
      case MainMenuChoice::NoAnswer:
        printLog("info", "无法获取用户输入，退出程序");
        return;
      case MainMenuChoice::Invalid:
        rejectOption();
        break;
    }
  }
}

}  // namespace ostrel
