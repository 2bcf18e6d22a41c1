#include "console/backup_health.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "absl/strings/str_format.h"
#include "console/display_width.h"
#include "console/run_status.h"
#include "console/terminal.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/fs.h"
#include "logview/display_text.h"
#include "notify/current_run.h"
#include "notify/json.h"
#include "notify/notify_settings.h"
#include "notify/run_history.h"

namespace ostrel {
namespace {

// Runs read back first to find the one that decides the line; only a long
// row of cancelled or skipped ones makes it read the whole history.
constexpr size_t kDecidingRunsRead = 20;

// Whether a run's outcome says how the backups stand: a cancelled, skipped
// or busy run says nothing of it.
bool decides(const RunRecord& r) {
  return r.outcome == "done" || r.outcome == "failed" || r.outcome == "unfinished";
}

// The newest run that decides, if any.
const RunRecord* decidingRun(const std::vector<RunRecord>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (decides(*it)) return &*it;
  }
  return nullptr;
}

std::string ago(absl::Time then, absl::Time now) { return agoText(now - then) + " 前"; }

std::optional<RunRecord> readOrNone(const std::string& path) {
  auto read = readRunRecord(path);
  return read ? *read : std::nullopt;
}

}  // namespace

std::string backupHealthText(const HealthFacts& f, absl::Time now) {
  if (f.notifyProblem) return "⚠️  通知设置有误: " + *f.notifyProblem;
  if (f.current == CurrentRunState::Alive) return "⏳ 备份进行中";
  if (f.current == CurrentRunState::Vanished) return "⚠️  上次备份未完成";
  const RunRecord* last = decidingRun(f.history);
  // The newest success, from its own file or from the history.
  std::optional<RunRecord> success = f.lastSuccess;
  if (last != nullptr && last->done() && (!success || success->end < last->end)) success = *last;
  if (last == nullptr && !success) return "○ 尚无备份记录";
  if (last != nullptr && last->outcome == "failed") {
    const std::string error =
        cutToColumns(displaySafe(last->error.value_or("")), kHealthErrorColumns);
    return absl::StrFormat("❌ 最近一次失败 (%s): %s", ago(last->end, now), error);
  }
  if (last != nullptr && last->outcome == "unfinished") return "⚠️  上次备份未完成";
  if (f.alertAfterHours > 0 && !successIsFresh(success, now, f.alertAfterHours)) {
    return absl::StrFormat("⚠️  超过 %d 小时没有成功的备份", f.alertAfterHours);
  }
  std::string text = "✅ 最近成功 " + ago(success->end, now);
  if (const int64_t n = success->unreadableCount.value_or(0); n > 0) {
    text += absl::StrFormat(" (%d 个无法读取)", n);
  }
  if (const int64_t n = success->incompleteCount.value_or(0); n > 0) {
    text += absl::StrFormat(" (%d 个内容不完整)", n);
  }
  return text;
}

CurrentRunState currentRunState() {
  auto text = readFile(kCurrentRunPath, kMaxJsonBytes + 1);
  if (!text) return CurrentRunState::None;
  auto run = parseCurrentRun(*text);
  if (!run) return CurrentRunState::None;
  // This process runs no backup while it draws the menu.
  if (run->pid == static_cast<int64_t>(::getpid())) return CurrentRunState::Vanished;
  if (::kill(static_cast<pid_t>(run->pid), 0) == 0 || errno == EPERM) return CurrentRunState::Alive;
  return CurrentRunState::Vanished;
}

StatusInfo checkBackupHealthStatus() {
  HealthFacts facts;
  facts.alertAfterHours = NotifyConfig().AlertAfterHours;
  if (fileExists(kConfigPath)) {
    if (auto cfg = loadConfig(kConfigPath)) {
      facts.notifyProblem = notifySettingsProblem(cfg->Notify);
      facts.alertAfterHours = cfg->Notify.AlertAfterHours;
    }
  }
  facts.current = currentRunState();
  facts.history = readRunHistory(kDecidingRunsRead);
  if (facts.history.size() == kDecidingRunsRead && decidingRun(facts.history) == nullptr) {
    facts.history = readRunHistory(kRunHistoryTrimAt);
  }
  // Records written before the history was kept.
  if (facts.history.empty()) {
    if (auto lastRun = readOrNone(kLastRunPath)) facts.history.push_back(std::move(*lastRun));
  }
  facts.lastSuccess = readOrNone(kLastSuccessPath);
  return {backupHealthText(facts, currentTime()), ""};
}

}  // namespace ostrel
