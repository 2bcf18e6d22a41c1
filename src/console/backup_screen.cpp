#include "console/backup_screen.h"

#include <string>

#include "console/screen.h"
#include "console/terminal.h"
#include "engine/backup_job.h"

namespace ostrel {

Result<Config> loadAndValidateConfig() {
  if (!fileExists(kConfigPath)) {
    return std::unexpected(Error(std::string("配置文件不存在: ") + kConfigPath));
  }
  auto cfg = loadConfig(kConfigPath);
  if (!cfg) return std::unexpected(Error::wrap("加载配置失败: %w", cfg.error()));
  if (cfg->Cos.SecretID.empty() || cfg->Cos.SecretKey.empty()) {
    return std::unexpected(Error("腾讯云COS认证信息未配置"));
  }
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
  performOneTimeBackup(loaded->cfg, loaded->client);
  printLine("\n备份操作完成！");
  pauseForKey();
}

}  // namespace ostrel
