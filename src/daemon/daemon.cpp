#include "daemon/daemon.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_format.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "daemon/daemon_events.h"
#include "daemon/schedule.h"

namespace ostrel {
namespace {

// Reads the configuration file again. A failure keeps `cfg` as it is.
void reloadConfig(Config& cfg) {
  auto loaded = loadConfig(kConfigPath);
  if (!loaded) {
    printLog("error", "配置重载失败: " + loaded.error().message());
    return;
  }
  const bool oldEnabled = cfg.Backup.Schedule.Enabled;
  const ScheduleConfig& next = loaded->Backup.Schedule;
  printLog("daemon", "配置重载成功");
  if (oldEnabled && next.Enabled) {
    printLog("daemon", absl::StrFormat("定时任务配置更新: 每天 %02d:%02d", next.Hour, next.Minute));
  } else if (oldEnabled) {
    printLog("daemon", "定时任务已禁用");
  } else if (next.Enabled) {
    printLog("daemon", "检测到定时任务已启用");
  } else {
    printLog("daemon", "定时任务仍处于禁用状态");
  }
  cfg = std::move(*loaded);
}

// A run that starts more than this after its planned time was held up by
// a sleep of the machine (or a wall clock set forward), not by the loop.
constexpr absl::Duration kLateStartTolerance = absl::Seconds(10);

// The schedule's next run time: the first after now, and after the planned
// time of the last run, so that a wall clock set back after a run does not
// give the same day a second one.
NextRunTime nextRunTime(const ScheduleConfig& schedule, std::optional<absl::Time> lastRun) {
  const absl::Time now = currentTime();
  return calculateNextRunTime(schedule, lastRun ? std::max(now, *lastRun) : now, localZone());
}

// The next run time, logged with the wait before it.
NextRunTime announceNextRun(const ScheduleConfig& schedule, std::optional<absl::Time> lastRun) {
  const NextRunTime next = nextRunTime(schedule, lastRun);
  const absl::Time now = currentTime();
  if (next.Time - now > absl::ZeroDuration()) {
    printLog("daemon",
             absl::StrFormat("下次执行时间: %s (等待 %s)", formatTimestamp(next.Time, next.Zone),
                             formatDurationText(next.Time - now)));
    return next;
  }
  // The computed time has already gone by (the clock moved on meanwhile):
  // the same wall-clock time tomorrow, in the schedule's own zone.
  const absl::Time target = runTimeFromDay(schedule, next.Zone, now, 1);
  printLog("daemon", "今天执行时间已过，下次执行时间: " + formatTimestamp(target, next.Zone));
  return NextRunTime{target, next.Zone};
}

// A run whose time went by while the machine slept starts on waking, once,
// and says so.
void reportLateStart(const NextRunTime& planned) {
  const absl::Duration late = currentTime() - planned.Time;
  if (late <= kLateStartTolerance) return;
  printLog("schedule",
           absl::StrFormat("错过计划时间 %s（设备休眠），现在开始备份，延迟 %s",
                           formatTimestamp(planned.Time, planned.Zone), formatDuration(late)));
}

// A run is never cut short: stop signals wait until it has finished.
RunOutcome runWholly(const Config& cfg, const std::shared_ptr<CosClient>& cosClient) {
  HoldStopSignals held;
  return runScheduledBackup(cfg, cosClient);
}

// The status the program ends with.
int runLoop(Config& cfg, const std::shared_ptr<CosClient>& cosClient, DaemonEvents& events) {
  std::optional<absl::Time> lastRun;   // the planned time of the last run
  std::optional<NextRunTime> planned;  // the run waited for
  for (;;) {
    Wake wake;
    if (!cfg.Backup.Schedule.Enabled) {
      planned.reset();
      (void)calculateNextRunTime(cfg.Backup.Schedule);
      printLog("daemon", "定时任务未启用，等待配置文件变化...");
      wake = events.wait(std::nullopt);
    } else {
      if (!planned) planned = announceNextRun(cfg.Backup.Schedule, lastRun);
      wake = events.wait(planned->Time);
    }
    switch (wake) {
      case Wake::Stop:
        printLog("daemon", "收到停止信号，正在退出...");
        return 0;
      case Wake::Reload:
        reloadConfig(cfg);
        planned.reset();
        break;
      case Wake::ClockMoved:
        // The wall clock was set (or the zone changed) with the run still
        // ahead: the run time is computed again, as on a reload, and shown
        // again where it changed.
        if (nextRunTime(cfg.Backup.Schedule, lastRun).Time != planned->Time) planned.reset();
        break;
      case Wake::Timer: {
        reportLateStart(*planned);
        lastRun = planned->Time;
        planned.reset();
        printLog("daemon", "开始执行定时备份...");
        const RunOutcome run = runWholly(cfg, cosClient);
        // An empty source, or a tmp/ that cannot be emptied or removed, ends
        // the daemon as it ends every run of the program.
        if (std::optional<int> status = programEndStatus(run)) return *status;
        if (const RunOutcome::Failed* failed = run.failed()) {
          printLog("error", "定时备份执行失败: " + failed->error.message());
        }
        break;
      }
    }
  }
}

}  // namespace

int startDaemonMode(Config cfg, std::shared_ptr<CosClient> cosClient) {
  const ScheduleConfig& schedule = cfg.Backup.Schedule;
  printLog("daemon", "=== 启动守护进程模式 ===");
  printLog("daemon",
           absl::StrFormat("定时任务配置: 每天 %02d:%02d 执行", schedule.Hour, schedule.Minute));
  printLog("daemon", "时区: " + schedule.Timezone);
  printLog("daemon", "按 Ctrl+C 停止程序");
  printLog("daemon", "配置文件监控已启用，修改配置后将自动重载");

  auto events = DaemonEvents::create();
  if (!events) {
    printLog("error", "创建文件监控器失败: " + events.error().message());
    return 0;
  }
  if (auto watched = (*events)->watchConfig(kConfigPath); !watched) {
    printLog("error", "监控配置文件失败: " + watched.error().message());
    return 0;
  }
  if (auto subscribed = (*events)->subscribeStopSignals(); !subscribed) {
    printLog("error", "订阅停止信号失败: " + subscribed.error().message());
    return 0;
  }
  return runLoop(cfg, cosClient, **events);
}

}  // namespace ostrel
