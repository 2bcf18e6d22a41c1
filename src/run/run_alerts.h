#pragma once

// What every run leaves behind besides its backup, whoever started it: the
// records in logs/, the health-check pings and the desktop notice of a
// failure or of a backup that lacks files it could not read. BackupRun drives
// it; callers only say how their run started.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "notify/current_run.h"
#include "notify/health_check.h"
#include "notify/run_record.h"
#include "run/backup_run.h"

namespace ostrel {

// The record of an outcome.
RunRecord runRecordOf(const RunOutcome& outcome, RunTrigger trigger);

// The notice of a failed run: "备份失败: <error text>", and on a Mac the
// privacy hint on a line of its own when the system refused to let the
// program read a file (see privacyDenialHintHere).
std::string failureNoticeText(const RunOutcome::Failed& failed);

// "有 %d 个文件无法读取，未包含在备份中": the warning of a done run that
// could not read `count` entries of the source.
std::string unreadableWarningText(int64_t count);

// "有 %d 个文件内容不完整（已用零字节补齐）": the warning of a done run
// that stored `count` files zero-filled after a failed read or a shrink.
std::string zeroFilledWarningText(int64_t count);

// The warnings of a done run that could not read some entries or stored some
// files incomplete, one to a line: the unreadable count's, then the
// zero-filled files', then the grown files'. None for a whole backup.
std::vector<std::string> damageWarningLines(const RunOutcome::Done& done);

// What a record's entry says of a file stored incomplete:
// "内容不完整（已用零字节补齐）: <cause>", or for a file that grew
// "内容不完整（文件在备份时变大，只存了前 <size>）".
std::string incompleteEntryText(const IncompleteEntry& entry);

// The notice of a done run that could not read some entries or stored some
// files incomplete: each warning with the first path it names and, as for a
// failure, the privacy hint, one to a line.
std::string unreadableNoticeText(const RunOutcome::Done& done);

// The last line of a cancelled run, and its end ping's body.
inline constexpr std::string_view kCancelledRunText = "备份已取消";

// The history's line of a run that was killed before it ended, found by
// the run after it: outcome "unfinished", trigger "unknown", ended when it
// started (its end is not known), the warning as its error.
RunRecord unfinishedRunRecord(const CurrentRun& run);

// Appends it to the history; a failure is only a warning.
void recordUnfinishedRun(const CurrentRun& run);

// Keeps the history short (trimRunHistory); called by a run that holds the
// lock. A failure is only a warning.
void trimRunHistoryOrWarn();

// How many of a run's last log lines a failure ping carries.
inline constexpr size_t kFailPingLines = 100;

class RunAlerts {
 public:
  // Starts keeping the run's log lines for a failure ping.
  RunAlerts(RunTrigger trigger, NotifyConfig notify);

  // The run has its lock and starts its work: the "/start" ping, which the
  // run's `cancel` ends.
  void started(const CancelToken& cancel) const;
  // The run has ended: writes the records and appends the run to the
  // history, then pings (success with a short
  // summary, after the warning of files it could not read when there were
  // any; "/fail" with the run's last log lines) and posts the notice of a
  // failure or of such files. A cancelled run pings "/fail" with "备份已取消"
  // (one short attempt) and posts no notice: the user asked for it. A busy
  // run is only recorded. Nothing here changes the outcome.
  void finished(const RunOutcome& outcome) const;

 private:
  // Sends one ping; of the run's failed pings only the first is logged (a
  // server that is down is one warn line, not one per ping).
  void ping(PingKind kind, std::string_view body, const PingOptions& options = {}) const;

  RunTrigger trigger_;
  NotifyConfig notify_;
  std::unique_ptr<LogTail> tail_;
  mutable bool pingFailed_ = false;
};

}  // namespace ostrel
