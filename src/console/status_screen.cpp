#include "console/status_screen.h"

#include "console/config_menu.h"
#include "console/run_calendar.h"
#include "console/run_status.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/log.h"
#include "crypto/configured_recipients.h"
#include "service/service_manager.h"
#include "util/platform.h"

namespace ostrel {

std::string buildOperatingSystem() { return operatingSystemName(); }

std::string buildArchitecture() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string buildToolchain() {
#if defined(__clang__)
  // Clang's text names itself ("Apple LLVM 15.0.0 (clang-1500.3.9.4)").
  return __VERSION__;
#elif defined(__GNUC__)
  // GCC's version text is a bare number such as 12.2.0, so the name goes in front. Clang defines
  // __GNUC__ too, hence its test comes first.
  return std::string("GCC ") + __VERSION__;
#else
  return "unknown";
#endif
}

void showBasicStatus() {
  showScreenTitle("📊 系统状态详情");
  writeStdout("🖥️  操作系统: " + buildOperatingSystem() + "\n");
  writeStdout("⚙️  系统架构: " + buildArchitecture() + "\n");
  writeStdout("📁 程序路径: " + getCurrentExecutablePath() + "\n");
  writeStdout("🔧 程序版本: Ostrel v1.0.0\n");
  writeStdout("🛠️  编译器: " + buildToolchain() + "\n");
  printLine("");
  printLine("💡 使用提示:");
  printLine("  • 配置管理: 设置COS认证信息和备份路径");
  printLine("  • 服务管理: 安装开机自启和后台服务");
  printLine("  • 日志管理: 查看操作日志和故障排除");
  printLine("  • 定时任务: 配置自动备份计划");
  printLine("  • 状态检测: 主菜单顶部显示实时状态");
  printLine("💡 恢复备份: ostrel --list | --verify[=名称] | --restore[=名称] --to=目录");
  printLine("");
  const absl::Time now = currentTime();
  for (const std::string& line : lastRunLines(now)) printLine(line);
  if (auto cfg = loadConfig(kConfigPath); cfg && cfg->Encryption.Recipients &&
                                          !cfg->Encryption.Recipients->empty()) {
    auto recipients = configuredRecipients(cfg->Encryption);
    printLine(recipients ? encryptionStatusLine(recipients->size()) : "⚠️  " + recipients.error().message());
  }
  for (const std::string& line : calendarLines(now)) printLine(line);
  pauseForKey();
}

}  // namespace ostrel
