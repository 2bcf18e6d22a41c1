#include "daemon/daemon.h"

#include <algorithm>
#include <cstdlib>

#include "absl/strings/str_format.h"
#include "core/log.h"
#include "daemon/backup_alarm.h"
#include "daemon/daemon_clock.h"
#include "daemon/daemon_events.h"
#include "daemon/schedule_loop.h"
#include "util/environment.h"

namespace ostrel {
namespace {

// The tests of the daemon process move its wall clock and cannot wait a
// minute for each reading: they shorten the interval through this variable.
// It is not meant for users and not documented to them.
absl::Duration wallClockCheckInterval() {
  if (const auto ms = positiveEnvironmentNumber("OSTREL_TEST_CLOCK_CHECK_MS")) {
    return std::min(absl::Milliseconds(*ms), kWallClockCheckInterval);
  }
  return kWallClockCheckInterval;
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
  ScheduleLoop loop(**events, systemClock(), wallClockCheckInterval(),
                    [&cosClient](const Config& current) -> ScheduledRunResult {
                      // A stop signal during the run lets it go on for
                      // kDaemonStopGrace, a second one cancels it at once;
                      // either way the daemon stops at its next wait.
                      const RunOutcome run = runScheduledBackup(current, cosClient);
                      ScheduledRunResult result;
                      // An empty source, or a tmp/ that cannot be emptied or
                      // removed, ends the daemon as it ends every run.
                      result.endProgram = programEndStatus(run);
                      // A cancelled run has said so; the daemon stops next.
                      if (const RunOutcome::Failed* failed = run.failed()) {
                        result.status = std::unexpected(failed->error);
                      }
                      return result;
                    });
  BackupAlarm alarm(systemClock(), raiseBackupAlarm);
  loop.onClockCheck([&alarm](const Config& current) { alarm.check(current); });
  return loop.run(cfg);
}

}  // namespace ostrel
