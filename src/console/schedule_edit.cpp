// Options 1 to 3 of the schedule menu: switching the schedule on and off and
// changing its time. Each change is written at once through saveConfig; the
// daemon picks it up by watching the file.
#include <optional>
#include <string>

#include "absl/strings/str_format.h"
#include "console/schedule_screens.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "daemon/schedule.h"
#include "service/service_manager.h"

namespace ostrel {
namespace {

// An already enabled schedule returns early, without a question or a write. Otherwise the flag is
// set only after the user confirms, and the success line is printed only once the save has held.
void enableIn(Config& cfg) {
  ScheduleConfig& schedule = cfg.Backup.Schedule;
  if (schedule.Enabled) {
    printLine("⚠️  定时任务已经启用");
    return;
  }
  writeStdout(absl::StrFormat("将启用定时任务: 每天 %02d:%02d\n", schedule.Hour, schedule.Minute) +
              absl::StrFormat("时区: %s\n", schedule.Timezone));
  if (!confirm("确认启用？[y/N]: ")) {
    printLine("取消启用");
    return;
  }
  schedule.Enabled = true;
  if (!saveScreenConfig(cfg)) return;
  printLine("✅ 定时任务已启用");
  // The hint depends on whether the service runs now, since the schedule needs it in order to
  // fire.
  if (getServiceRunningStatus().Running) {
    writeStdout(
        "\n💡 提示:\n"
        "定时任务已启用，但需要重启服务使配置生效\n"
        "请在'服务管理'中重启服务\n");
  } else {
    writeStdout("\n💡 提示:\n请启动服务以开始定时备份\n");
  }
}

// The mirror of enableIn: nothing is changed or saved when the schedule is already off or the user
// declines.
void disableIn(Config& cfg) {
  ScheduleConfig& schedule = cfg.Backup.Schedule;
  if (!schedule.Enabled) {
    printLine("⚠️  定时任务已经禁用");
    return;
  }
  writeStdout(
      "⚠️  警告: 即将禁用定时任务\n禁用后，系统将不会自动执行备份\n");
  if (!confirm("确认禁用？[y/N]: ")) {
    printLine("取消禁用");
    return;
  }
  schedule.Enabled = false;
  if (saveScreenConfig(cfg)) printLine("✅ 定时任务已禁用");
}

// A typed number within [low, high], or nothing.
std::optional<int64_t> askInRange(std::string_view prompt, int64_t low, int64_t high) {
  // Input that is not a number and a number out of range give the same empty answer, so the caller
  // needs one message for both. Both bounds are included.
  std::optional<int64_t> value = parseDecimalInt(getUserInput(prompt));
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

void modifyIn(Config& cfg) {
  ScheduleConfig& schedule = cfg.Backup.Schedule;
  writeStdout(absl::StrFormat("当前定时时间: 每天 %02d:%02d\n", schedule.Hour, schedule.Minute) +
              absl::StrFormat("当前时区: %s\n", schedule.Timezone) +
              "\n请输入新的执行时间 (24小时制):\n");
  // A bad hour ends the screen before the minute is asked for; nothing has been changed by then.
  const std::optional<int64_t> hour = askInRange("小时 [0-23]: ", 0, 23);
  if (!hour) {
    printLog("error", "无效的小时数，请输入0-23之间的数字");
    return;
  }
  const std::optional<int64_t> minute = askInRange("分钟 [0-59]: ", 0, 59);
  if (!minute) {
    printLog("error", "无效的分钟数，请输入0-59之间的数字");
    return;
  }
  // The new time is built in a copy, so declining below leaves the configuration as it was. The
  // copy also keeps the time zone and the enabled flag.
  ScheduleConfig changed = schedule;
  changed.Hour = *hour;
  changed.Minute = *minute;
  writeStdout(absl::StrFormat("\n新的定时时间: 每天 %02d:%02d\n", changed.Hour, changed.Minute) +
              absl::StrFormat("时区: %s\n", changed.Timezone));
  if (!confirm("确认修改？[y/N]: ")) {
    printLine("取消修改");
    return;
  }
  schedule = changed;
  if (!saveScreenConfig(cfg)) return;
  printLine("✅ 定时时间已修改");
  // `schedule` refers into `cfg` and already holds the new hour and minute, so the run time shown
  // follows the change. It is printed in the zone that came with it.
  const NextRunTime next = calculateNextRunTime(schedule);
  writeStdout(absl::StrFormat("📅 下次执行: %s\n", formatTimestamp(next.Time, next.Zone)));
  if (schedule.Enabled) writeStdout("\n💡 提示: 需要重启服务使新的定时时间生效\n");
}

}  // namespace

// These entry points only pair a title with a step; the step receives its Config from runScreen.
void enableSchedule() { runScreen("✅ 启用定时任务", enableIn); }

void disableSchedule() { runScreen("❌ 禁用定时任务", disableIn); }

void modifyScheduleTime() { runScreen("⏰ 修改定时时间", modifyIn); }

}  // namespace ostrel
