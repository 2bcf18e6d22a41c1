/*
 * Turns the outcome of a run into what outlives it: a record for the files in logs/, the pings and
 * the desktop notice. RunAlerts::finished() drives most of it: it builds one RunRecord with
 * runRecordOf(), writes it, appends it to the history, and only then pings and posts a notice,
 * both worded by the text helpers here. Failures to write a record or send a ping end as warn
 * lines and are not passed back to the caller. The functions for unfinished runs and for trimming
 * need no RunAlerts object, since they deal with the history and not with the run at hand.
 */
#include "run/run_alerts.h"

#include <string_view>

#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "core/text.h"
#include "notify/notice.h"
#include "notify/privacy_hint.h"
#include "notify/run_history.h"

namespace ostrel {
namespace {

// How many bytes of paths and error texts a record lists at most.
constexpr size_t kMaxListedUnreadableBytes = 128 << 10;

// The last trigger leaves the switch by break, so the function returns a name on every path
// without a default case.
std::string_view triggerName(RunTrigger trigger) {
  switch (trigger) {
    case RunTrigger::OneShot:
      return "one-shot";
    case RunTrigger::Immediate:
      return "immediate";
    case RunTrigger::RunNow:
      return "run-now";
    case RunTrigger::Daemon:
      break;
  }
  return "daemon";
}

std::string_view stageName(RunStage stage) {
  switch (stage) {
    case RunStage::Lock:
      return "lock";
    case RunStage::Prepare:
      return "prepare";
    case RunStage::Archive:
      return "archive";
    case RunStage::Upload:
      return "upload";
    case RunStage::Retention:
      return "retention";
    case RunStage::Cleanup:
      break;
  }
  return "cleanup";
}

}  // namespace

// Fields that an outcome does not fill keep RunRecord's defaults. For a failed or cancelled run
// failedStage names the step it ended in; a skipped run gives its reason in error but has no
// stage.
RunRecord runRecordOf(const RunOutcome& outcome, RunTrigger trigger) {
  RunRecord r;
  r.start = outcome.start;
  r.end = outcome.end;
  r.trigger = std::string(triggerName(trigger));
  if (const RunOutcome::Done* done = outcome.done()) {
    r.outcome = "done";
    r.archiveName = done->archiveName;
    r.sourceBytes = done->sourceBytes;
    r.archiveBytes = done->archiveBytes;
    r.cosKey = done->key;
    // Written as decimal text, and left unset when COS confirmed no checksum.
    if (done->crc64) r.crc64 = std::to_string(*done->crc64);
    if (done->retentionError) r.retentionError = done->retentionError->message();
    r.unreadableCount = done->unreadableCount;
    // Paths near the system's limit, escaped, must still leave the record
    // within what its reader takes (kMaxJsonBytes).
    size_t listed = 0;
    // The entry that would pass the limit is dropped along with all after it, while
    // unreadableCount still gives the full number. With 131072 bytes allowed and 131000 used, an
    // entry of 100 bytes makes 131100 and ends the list.
    for (const UnreadableEntry& u : done->unreadable) {
      listed += u.path.size() + u.error.size();
      if (listed > kMaxListedUnreadableBytes) break;
      r.unreadable.push_back({u.path, u.error});
    }
    r.incompleteCount = done->incompleteCount;
    // Within the same bound, after the unreadable ones.
    for (const IncompleteEntry& e : done->incomplete) {
      // The size must be added before text is moved into the record below. `listed` carries on
      // from the loop above, so if that one stopped at the limit, no incomplete entry is listed
      // here.
      std::string text = incompleteEntryText(e);
      listed += e.path.size() + text.size();
      if (listed > kMaxListedUnreadableBytes) break;
      r.incomplete.push_back({e.path, e.recordedBytes, e.readBytes, std::move(text)});
    }
  } else if (const RunOutcome::Failed* failed = outcome.failed()) {
    r.outcome = "failed";
    r.failedStage = std::string(stageName(failed->stage));
    r.error = failed->error.message();
  } else if (const RunOutcome::Cancelled* cancelled = outcome.cancelled()) {
    r.outcome = "cancelled";
    r.failedStage = std::string(stageName(cancelled->stage));
    r.error = std::string(kCancelledRunText);
  } else if (const auto* skipped = std::get_if<RunOutcome::SkippedEmptySource>(&outcome.result)) {
    r.outcome = "skipped";
    r.error = skipped->reason.message();
  } else {
    // Busy is the one alternative left, and it carries no details to copy.
    r.outcome = "busy";
  }
  return r;
}

RunRecord unfinishedRunRecord(const CurrentRun& run) {
  RunRecord r;
  r.start = run.start;
  r.end = run.start;
  r.trigger = "unknown";
  r.outcome = "unfinished";
  r.error = unfinishedRunText(run);
  return r;
}

void recordUnfinishedRun(const CurrentRun& run) {
  if (auto appended = appendRunHistory(unfinishedRunRecord(run)); !appended) {
    printLog("warn", "写入备份记录失败: " + appended.error().message());
  }
}

void trimRunHistoryOrWarn() {
  if (auto trimmed = trimRunHistory(); !trimmed) {
    printLog("warn", "整理备份记录失败: " + trimmed.error().message());
  }
}

// The hint is optional; without one the notice is the error line alone.
std::string failureNoticeText(const RunOutcome::Failed& failed) {
  std::string text = "备份失败: " + failed.error.message();
  if (auto hint = privacyDenialHintHere(failed.error)) text += "\n" + *hint;
  return text;
}

std::string unreadableWarningText(int64_t count) {
  return absl::StrFormat("有 %d 个文件无法读取，未包含在备份中", count);
}

std::string zeroFilledWarningText(int64_t count) {
  return absl::StrFormat("有 %d 个文件内容不完整（已用零字节补齐）", count);
}

namespace {

std::string grownWarningText(int64_t count) {
  return absl::StrFormat("有 %d 个文件内容不完整（文件在备份时变大，只存了开始时的大小）", count);
}

}  // namespace

// incompleteCount includes the grown files, so the zero-filled ones are the difference: 5
// incomplete with 2 grown gives a line for 3 zero-filled files and a line for 2 grown ones.
std::vector<std::string> damageWarningLines(const RunOutcome::Done& done) {
  std::vector<std::string> lines;
  if (done.unreadableCount > 0) lines.push_back(unreadableWarningText(done.unreadableCount));
  if (const int64_t zeroFilled = done.incompleteCount - done.grownCount; zeroFilled > 0) {
    lines.push_back(zeroFilledWarningText(zeroFilled));
  }
  if (done.grownCount > 0) lines.push_back(grownWarningText(done.grownCount));
  return lines;
}

// `cause` is used only for zero-filled files; a grown one is described by the size it was recorded
// with.
std::string incompleteEntryText(const IncompleteEntry& entry) {
  if (entry.grew) {
    return absl::StrFormat("内容不完整（文件在备份时变大，只存了前 %s）",
                           formatSize(entry.recordedBytes));
  }
  return "内容不完整（已用零字节补齐）: " + entry.cause;
}

std::string unreadableNoticeText(const RunOutcome::Done& done) {
  std::string text;
  // Puts the line break before every line but the first, so the notice neither starts nor ends
  // with one.
  auto line = [&text](const std::string& l) { text += (text.empty() ? "" : "\n") + l; };
  if (done.unreadableCount > 0) {
    line(unreadableWarningText(done.unreadableCount));
    if (!done.unreadable.empty()) line(done.unreadable.front().path);
  }
  if (done.incompleteCount > 0) {
    if (const int64_t zeroFilled = done.incompleteCount - done.grownCount; zeroFilled > 0) {
      line(zeroFilledWarningText(zeroFilled));
    }
    if (done.grownCount > 0) line(grownWarningText(done.grownCount));
    // Both kinds of incomplete file share one list, so a single path follows their warnings.
    if (!done.incomplete.empty()) line(done.incomplete.front().path);
  }
  if (done.firstNotPermitted) {
    if (auto hint = privacyDenialHintHere(*done.firstNotPermitted)) text += "\n" + *hint;
  }
  return text;
}

// The tail has to exist before the run logs its work, as finished() takes the failure ping's body
// from it.
RunAlerts::RunAlerts(RunTrigger trigger, NotifyConfig notify)
    : trigger_(trigger),
      notify_(std::move(notify)),
      tail_(std::make_unique<LogTail>(kFailPingLines)) {}

// Without a Webhook no ping is sent. pingFailed_ is tested before it is set, so the first failure
// is logged and later ones stay quiet, though later pings are still attempted. It is mutable
// because the callers are const.
void RunAlerts::ping(PingKind kind, std::string_view body, const PingOptions& options) const {
  if (notify_.Webhook.empty()) return;
  auto sent = sendPing(notify_.Webhook, kind, body, options);
  if (!sent && !pingFailed_) logPingFailure(notify_.Webhook, sent.error());
  if (!sent) pingFailed_ = true;
}

void RunAlerts::started(const CancelToken& cancel) const {
  ping(PingKind::Start, "", PingOptions{.cancel = cancel});
}

// The two writes are independent: if one fails, the other and the pings still go ahead.
void RunAlerts::finished(const RunOutcome& outcome) const {
  const RunRecord record = runRecordOf(outcome, trigger_);
  if (auto written = writeRunRecords(record); !written) {
    printLog("warn", "写入备份记录失败: " + written.error().message());
  }
  if (auto appended = appendRunHistory(record); !appended) {
    printLog("warn", "写入备份记录失败: " + appended.error().message());
  }
  // Returns only after the records are written, so a busy run is in the history but sends no ping
  // or notice.
  if (outcome.busy()) return;
  if (outcome.cancelled()) {
    ping(PingKind::Fail, kCancelledRunText, cancelledRunPing());
    return;
  }
  const RunOutcome::Failed* failed = outcome.failed();
  if (failed) {
    ping(PingKind::Fail, absl::StrJoin(tail_->lines(), "\n") + "\n");
  } else if (const RunOutcome::Done* done = outcome.done()) {
    // A backup that lacks files is a success with a warning in front.
    std::string body;
    for (const std::string& line : damageWarningLines(*done)) body += line + "\n";
    body += absl::StrFormat("备份完成: %s (%s)\n", done->archiveName,
                            formatSize(done->archiveBytes));
    ping(PingKind::Success, body);
  } else if (const auto* skipped = std::get_if<RunOutcome::SkippedEmptySource>(&outcome.result)) {
    // An empty source is no failure; its reason goes with the ping.
    ping(PingKind::Success, skipped->reason.message() + "\n");
  }
  // A skipped run reaches this point too and matches neither branch, as does a done run with
  // nothing missing or incomplete, so neither posts a notice.
  if (failed) {
    postNotice(notify_, failureNoticeText(*failed));
  } else if (const RunOutcome::Done* done = outcome.done();
             done && (done->unreadableCount > 0 || done->incompleteCount > 0)) {
    postNotice(notify_, unreadableNoticeText(*done));
  }
}

}  // namespace ostrel
