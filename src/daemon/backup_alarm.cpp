#include "daemon/backup_alarm.h"

#include <utility>

#include "absl/strings/str_format.h"
#include "core/clock.h"
#include "core/log.h"
#include "notify/health_check.h"
#include "notify/notice.h"
#include "notify/run_record.h"

namespace ostrel {

std::string alarmText(int64_t hours, std::optional<absl::Time> lastSuccess) {
  return absl::StrFormat("超过 %d 小时没有成功的备份 (最近一次: %s)", hours,
                         lastSuccess ? formatTimestamp(*lastSuccess) : "无记录");
}

BackupAlarm::BackupAlarm(const DaemonClock& clock, Raise raise)
    : clock_(clock), raise_(std::move(raise)), started_(clock.wall()) {}

void BackupAlarm::check(const Config& cfg) {
  const int64_t hours = cfg.Notify.AlertAfterHours;
  if (!cfg.Backup.Schedule.Enabled || hours <= 0) return;
  const absl::Time now = clock_.wall();
  const absl::Duration age = absl::Hours(hours);
  // An unreadable record counts as none: the alarm is about backups nobody
  // can show were made.
  auto read = readRunRecord(kLastSuccessPath);
  std::optional<absl::Time> lastSuccess;
  if (read && *read) lastSuccess = (*read)->end;
  const bool stale = lastSuccess ? now - *lastSuccess >= age : now - started_ >= age;
  if (!stale) {
    lastAlarm_.reset();
    return;
  }
  // A wall clock set back before the last alarm waits a whole day again.
  if (lastAlarm_ && now - *lastAlarm_ < kAlarmRepeat) return;
  lastAlarm_ = now;
  raise_(cfg.Notify, alarmText(hours, lastSuccess));
}

void raiseBackupAlarm(const NotifyConfig& notify, const std::string& message) {
  printLog("warn", message);
  postNotice(notify, message);
  if (notify.Webhook.empty()) return;
  if (auto sent = sendPing(notify.Webhook, PingKind::Fail, message + "\n"); !sent) {
    logPingFailure(notify.Webhook, sent.error());
  }
}

}  // namespace ostrel
