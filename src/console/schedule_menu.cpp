/*
 * Shows the state of the schedule above a menu and hands each choice to its own screen. The
 * helpers at the top give those screens one way to load, change and save the configuration: a
 * failure is logged where it happens, and the caller just learns that it did.
 */
#include "console/schedule_menu.h"

#include <string>
#include <vector>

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

std::optional<Config> loadScreenConfig() {
  auto cfg = loadConfig(kConfigPath);
  if (!cfg) {
    printLog("error", "读取配置失败: " + cfg.error().message());
    return std::nullopt;
  }
  // Moves the configuration out, since `cfg` ends here.
  return *std::move(cfg);
}

bool saveScreenConfig(const Config& cfg) {
  if (auto saved = saveConfig(kConfigPath, cfg); !saved) {
    printLog("error", "保存配置失败: " + saved.error().message());
    return false;
  }
  return true;
}

bool confirm(std::string_view question) { return isYes(getUserInput(question)); }

// `work` gets a copy that ends with this call, so a change lasts only if `work` saves it. The
// pause comes after a failed load too, which leaves the logged error on screen until a key is
// pressed.
void runScreen(std::string_view title, void (*work)(Config& cfg)) {
  showScreenTitle(title);
  if (std::optional<Config> cfg = loadScreenConfig()) work(*cfg);
  pauseForKey();
}

// Loads the configuration itself instead of through loadScreenConfig, so that a failure is written
// as part of the status and not as a log line. The daemon's state is then left out as well.
void showScheduleStatus() {
  auto cfg = loadConfig(kConfigPath);
  if (!cfg) {
    writeStdout("❌ 无法读取配置: " + cfg.error().message() + "\n");
    return;
  }
  const ScheduleConfig& schedule = cfg->Backup.Schedule;
  if (schedule.Enabled) {
    writeStdout("📋 定时任务状态: ✅ 已启用\n" +
                absl::StrFormat("⏰ 执行时间: 每天 %02d:%02d\n", schedule.Hour, schedule.Minute) +
                absl::StrFormat("🌍 时区: %s\n", schedule.Timezone));
    // A zone that cannot be loaded is logged here, below the zone line.
    const NextRunTime next = calculateNextRunTime(schedule);
    std::string lines = absl::StrFormat("📅 下次执行: %s\n", formatTimestamp(next.Time, next.Zone));
    const absl::Duration remaining = next.Time - currentTime();
    // The run's time may already have been reached, and then no remaining time is shown.
    if (remaining > absl::ZeroDuration()) {
      lines += absl::StrFormat("⏱️  距离下次: %s\n", formatDurationChinese(remaining));
    }
    writeStdout(lines);
  } else {
    writeStdout("📋 定时任务状态: ❌ 已禁用\n" +
                absl::StrFormat("⏰ 配置时间: 每天 %02d:%02d\n", schedule.Hour, schedule.Minute));
  }
  // Asked for whether or not the schedule is enabled, because the daemon can be running while the
  // schedule is off.
  const RunningState daemon = getServiceRunningStatus();
  if (daemon.Running) {
    writeStdout(absl::StrFormat("🔄 守护进程: ● 运行中 (PID: %d)\n", daemon.PID));
  } else {
    writeStdout("🔄 守护进程: ○ 已停止\n");
  }
}

void handleScheduleMenu() {
  // Built once and kept, which works because the entries capture nothing from a particular call.
  static const std::vector<MenuEntry> entries = {
      {"1", "启用定时任务", enableSchedule},
      {"2", "禁用定时任务", disableSchedule},
      {"3", "修改定时时间", modifyScheduleTime},
      {"4", "查看下次执行时间", showNextRunTime},
      {"5", "立即执行定时备份", runScheduledBackupNow},
      {"6", "查看执行历史", viewScheduleHistory},
      {"7", "定时任务设置", scheduleSettings},
      {"0", "返回主菜单", nullptr},
  };
  // Each call reads the configuration and the daemon's state again, so a change made in one of the
  // screens appears the next time the menu is drawn.
  const auto show = [] {
    showScreenTitle("🕐 定时任务管理");
    showScheduleStatus();
    printLine("");
  };
  (void)runMenuLoop(show, entries);
}

}  // namespace ostrel
