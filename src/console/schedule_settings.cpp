// Option 7 of the schedule menu: the schedule as configured and fixed notes.
#include "absl/strings/str_format.h"
#include "console/schedule_screens.h"
#include "core/log.h"

namespace ostrel {
namespace {

void showSettingsIn(Config& cfg) {
  const ScheduleConfig& schedule = cfg.Backup.Schedule;
  writeStdout("当前定时任务配置:\n" +
              absl::StrFormat("  🔘 状态: %s\n", schedule.Enabled ? "✅ 已启用" : "❌ 已禁用") +
              absl::StrFormat("  ⏰ 执行时间: 每天 %02d:%02d\n", schedule.Hour, schedule.Minute) +
              absl::StrFormat("  🌍 时区: %s\n", schedule.Timezone));
  // This block is fixed text that reads nothing from cfg, so a change to the retries, the timeout
  // or the other behaviour named here has to be repeated in these lines by hand.
  writeStdout(
      "\n🔧 高级设置:\n"
      "  • 失败重试: 自动重试3次\n"
      "  • 并发控制: 防止重复执行\n"
      "  • 执行超时: 24小时\n"
      "  • 日志记录: 详细执行日志\n"
      "\n💡 提示:\n"
      "  • 修改配置后需要重启服务生效\n"
      "  • 建议在系统负载较低时执行\n"
      "  • 确保COS存储空间充足\n");
}

}  // namespace

// showSettingsIn runs only with a loaded configuration, as runScreen skips it after a failed load.
void scheduleSettings() { runScreen("⚙️  定时任务设置", showSettingsIn); }

}  // namespace ostrel
