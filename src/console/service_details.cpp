// The service menu's detailed status and uninstall screens.
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "console/screen.h"
#include "console/service_menu.h"
#include "console/service_screens.h"
#include "console/terminal.h"
#include "core/log.h"
#include "service/process.h"
#include "service/service_manager.h"

namespace ostrel {
namespace {

// The line `ps -p` prints for the process below its header, trimmed; nothing
// when ps fails or prints no second line.
std::optional<std::string> processInfo(int64_t pid) {
  auto ps = runCommand({"ps", "-p", std::to_string(pid)},
                       {.Stdout = ChildOutput::Capture, .Stderr = ChildOutput::Discard});
  if (!ps) return std::nullopt;
  // The view points into ps->Stdout, which ends with this function, so the result has to leave as
  // a string of its own.
  std::string_view out = ps->Stdout;
  size_t first = out.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  out.remove_prefix(first + 1);
  return trimSpace(out.substr(0, out.find('\n')));
}

}  // namespace

void showDetailedServiceStatus() {
  showActionTitle("📊 详细服务状态");
  ServiceStatus status = getServiceManager()->Status();
  writeStdout(absl::StrFormat("安装状态: %s\n", status.Installed ? "✅ 已安装" : "○ 未安装"));
  // Running state and PID come from the same query as the menu's header line, while the installed
  // and auto-start flags come from Status; they are two separate looks at the service.
  RunningState running = getServiceRunningStatus();
  writeStdout(absl::StrFormat("运行状态: %s\n", runningText(running)));
  writeStdout(absl::StrFormat("开机自启: %s\n", status.AutoStart ? "✅ 已启用" : "○ 已禁用"));
  if (running.Running) {
    writeStdout(absl::StrFormat("进程PID: %d\n", running.PID));
    // Without a result from ps only this line is left out; the rest of the screen still follows.
    if (auto info = processInfo(running.PID)) {
      writeStdout(absl::StrFormat("进程信息: %s\n", *info));
    }
  }
  printLine("\nmacOS LaunchAgent 信息:");
  const std::string plist = launchAgentPlistPath();
  // This looks at the file itself, independently of status.Installed, so the two lines can differ.
  if (fileExists(plist)) {
    writeStdout(absl::StrFormat("配置文件: ✅ %s\n", plist));
  } else {
    writeStdout(absl::StrFormat("配置文件: ❌ %s\n", plist));
  }
  if (status.LastError)
    writeStdout(absl::StrFormat("\n最近错误: %s\n", status.LastError->message()));
  pauseForKey();
}

void uninstallService() {
  showActionTitle("🗑️  卸载服务");
  printLine("⚠️  警告: 即将卸载备份服务");
  printLine("这将删除开机自启设置，但不会删除你的备份文件");
  printLine("");
  // Anything but y or yes cancels, so pressing Enter alone changes nothing.
  if (!isYes(getUserInput("确认卸载？这将删除服务配置 [y/N]: "))) {
    printLog("info", "取消卸载服务");
    pauseForKey();
    return;
  }
  printLog("info", "正在卸载服务...");
  // The stop comes before the removal and its result is dropped, so a service that cannot be
  // stopped, for instance because it is not running, does not hold up the uninstall.
  printLog("info", "正在停止服务...");
  (void)getServiceManager()->Stop();
  printLog("info", "正在删除服务配置...");
  if (auto removed = getServiceManager()->Uninstall(); !removed) {
    showErrorAndWait(removed.error(), "卸载服务失败",
                     {"手动删除: rm ~/Library/LaunchAgents/com.ostrel.daemon.plist",
                      "卸载服务: launchctl unload ~/Library/LaunchAgents/com.ostrel.daemon.plist"});
  } else {
    printLog("info", "✅ 服务卸载成功");
    // Status is asked afresh, so this line appears only if the service no longer counts as
    // installed.
    if (!getServiceManager()->Status().Installed) printLog("info", "✅ 服务配置已删除");
  }
  pauseForKey();
}

}  // namespace ostrel
