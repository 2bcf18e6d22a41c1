/*
 * Runs one scheduled backup through BackupRun::runOnce, logging the events reported to it and
 * handing the outcome back unchanged.
 */
#include "core/log.h"
#include "daemon/daemon.h"

namespace ostrel {
namespace {

// The event callbacks return nothing, so they log without steering the run.
class ScheduledReporter final : public RunReporter {
 public:
  RunTrigger trigger() const override { return RunTrigger::Daemon; }
  void busy() override { printLog("warn", "定时备份跳过：已有备份进程正在运行"); }
  void started() override { printLog("schedule", "=== 开始执行定时备份 ==="); }
  void backupFailed(const RunOutcome::Failed& failed) override {
    printLog("error", "定时备份失败: " + failed.error.message());
  }
  void retentionFailed(const Error& error) override {
    printLog("error", "清理过期备份失败: " + error.message());
  }
};

}  // namespace

RunOutcome runScheduledBackup(const Config& cfg, const std::shared_ptr<CosClient>& cosClient) {
  ScheduledReporter reporter;
  RunOutcome outcome = BackupRun::runOnce(cfg, cosClient, reporter);
  // Other outcomes get no completion line here, but the caller still receives them.
  if (outcome.done()) printLog("schedule", "=== 定时备份完成 ===");
  return outcome;
}

}  // namespace ostrel
