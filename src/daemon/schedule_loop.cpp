#include "daemon/schedule_loop.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_format.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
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
NextRunTime nextRunTime(const ScheduleConfig& schedule, std::optional<absl::Time> lastRun,
                        absl::Time now) {
  return calculateNextRunTime(schedule, lastRun ? std::max(now, *lastRun) : now, localZone());
}

// The next run time, logged with the wait before it.
NextRunTime announceNextRun(const ScheduleConfig& schedule, std::optional<absl::Time> lastRun,
                            const DaemonClock& clock) {
  const NextRunTime next = nextRunTime(schedule, lastRun, clock.wall());
  const absl::Time now = clock.wall();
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
void reportLateStart(const NextRunTime& planned, absl::Time now) {
  const absl::Duration late = now - planned.Time;
  if (late <= kLateStartTolerance) return;
  printLog("schedule", absl::StrFormat("错过计划时间 %s（设备休眠），现在开始备份，延迟 %s",
                                       formatTimestamp(planned.Time, planned.Zone),
                                       formatDurationChinese(late)));
}

// The events of a wait, with `check` after each timed sleep: a wait reads
// the clock again exactly when a timed sleep has run out.
class CheckedWakeSource final : public WakeSource {
 public:
  CheckedWakeSource(WakeSource& inner, std::function<void()> check)
      : inner_(inner), check_(std::move(check)) {}
  bool sleepFor(std::optional<absl::Duration> timeout) override {
    const bool timedOut = inner_.sleepFor(timeout);
    if (timedOut && timeout) check_();
    return timedOut;
  }
  bool stopRequested() override { return inner_.stopRequested(); }
  bool takeReloadRequest() override { return inner_.takeReloadRequest(); }

 private:
  WakeSource& inner_;
  std::function<void()> check_;
};

}  // namespace

ScheduleLoop::ScheduleLoop(WakeSource& events, const DaemonClock& clock,
                           absl::Duration checkInterval, RunBackup runBackup)
    : events_(events),
      clock_(clock),
      checkInterval_(checkInterval),
      runBackup_(std::move(runBackup)) {}

int ScheduleLoop::run(Config& cfg) {
  std::optional<absl::Time> lastRun;   // the planned time of the last run
  std::optional<NextRunTime> planned;  // the run waited for
  for (;;) {
    Wake wake;
    if (!cfg.Backup.Schedule.Enabled) {
      planned.reset();
      // Only for its line about a zone that cannot be loaded.
      (void)calculateNextRunTime(cfg.Backup.Schedule, clock_.wall(), localZone());
      printLog("daemon", "定时任务未启用，等待配置文件变化...");
      wake = waitForWake(events_, clock_, std::nullopt, checkInterval_);
    } else {
      auto check = [&] {
        if (check_) check_(cfg);
      };
      check();
      if (!planned) planned = announceNextRun(cfg.Backup.Schedule, lastRun, clock_);
      CheckedWakeSource checked(events_, check);
      wake = waitForWake(checked, clock_, planned->Time, checkInterval_);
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
        if (nextRunTime(cfg.Backup.Schedule, lastRun, clock_.wall()).Time != planned->Time) {
          planned.reset();
        }
        break;
      case Wake::Timer: {
        reportLateStart(*planned, clock_.wall());
        lastRun = planned->Time;
        planned.reset();
        printLog("daemon", "开始执行定时备份...");
        const ScheduledRunResult run = runBackup_(cfg);
        if (run.endProgram) return *run.endProgram;
        if (!run.status) printLog("error", "定时备份执行失败: " + run.status.error().message());
        break;
      }
    }
  }
}

}  // namespace ostrel
