/*
 * Runs a single backup from the console and turns its outcome into log lines, a return value or
 * the end of the program. The menu handler loads and checks the configuration, builds the COS
 * client and passes both to runOneTimeBackup, which reports through OneTimeReporter while
 * BackupRun does the work. Configuration problems come back as errors before any run starts.
 */
#include "console/backup_screen.h"

#include <string>

#include "console/screen.h"
#include "console/terminal.h"
#include "core/backup_lock.h"
#include "core/log.h"
#include "run/backup_run.h"

namespace ostrel {
namespace {

// Only logs what the run reports; the exit status is chosen from the RunOutcome in
// runOneTimeBackup.
class OneTimeReporter final : public RunReporter {
 public:
  explicit OneTimeReporter(RunTrigger trigger) : trigger_(trigger) {}
  RunTrigger trigger() const override { return trigger_; }
  void busy() override { printLog("error", kBackupBusyText); }
  void backupFailed(const RunOutcome::Failed& failed) override {
    printLog("error", failed.error.message());
  }
  void retentionFailed(const Error& error) override {
    printLog("error", "清理过期备份失败: " + error.message());
  }

 private:
  RunTrigger trigger_;
};

}  // namespace

Result<Config> loadAndValidateConfig() {
  if (!fileExists(kConfigPath)) {
    return std::unexpected(Error(std::string("配置文件不存在: ") + kConfigPath));
  }
  auto cfg = loadConfig(kConfigPath);
  if (!cfg) return std::unexpected(Error::wrap("加载配置失败: %w", cfg.error()));
  if (cfg->Cos.SecretID.empty() || cfg->Cos.SecretKey.empty()) {
    return std::unexpected(Error("腾讯云COS认证信息未配置"));
  }
  // Tests for a hyphen and nothing more: "backup" is refused, "backup-125" passes.
  if (cfg->Cos.Bucket.find('-') == std::string::npos) {
    return std::unexpected(Error("COS桶名称格式错误，应为'name-appid'格式"));
  }
  return std::move(*cfg);
}

Result<ConfigWithClient> loadConfigWithClient() {
  Config cfg = OSTREL_TRY(loadAndValidateConfig());
  auto client = createCOSClient(cfg);
  if (!client) return std::unexpected(Error::wrap("创建COS客户端失败: %w", client.error()));
  return ConfigWithClient{std::move(cfg), std::move(*client)};
}

void handleImmediateBackup() {
  showScreenTitle("🎯 立即备份");
  auto loaded = loadConfigWithClient();
  if (!loaded) {
    showErrorAndWait(loaded.error(), "加载配置失败", {"检查配置文件是否存在和格式是否正确"});
    return;
  }
  printLine("正在执行备份...");
  if (runOneTimeBackup(loaded->cfg, loaded->client, RunTrigger::Immediate)) printLine("\n备份操作完成！");
  pauseForKey();
}

bool runOneTimeBackup(const Config& cfg, const std::shared_ptr<CosClient>& client,
                      RunTrigger trigger) {
  OneTimeReporter reporter(trigger);
  // Ctrl-C or SIGTERM cancels the run (its upload is aborted, tmp/ goes) and
  // the program ends with 130, as an interrupted command does.
  const RunOutcome outcome = BackupRun::runOnce(cfg, client, reporter);
  // The order matters: an interrupted run may count as failed too, and must end with the interrupt
  // status rather than 1. programEndStatus likewise goes before the plain failure.
  if (outcome.stopSignalled) exitProcess(kInterruptedStatus);
  if (std::optional<int> status = programEndStatus(outcome)) exitProcess(*status);
  if (outcome.failed()) exitProcess(1);
  // The reporter's busy() has logged the refusal, so the caller just gets false.
  if (outcome.busy()) return false;
  printLog("done", "备份流程完成");
  return true;
}

}  // namespace ostrel
