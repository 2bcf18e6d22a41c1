#include "console/dashboard.h"

#include <algorithm>

#include "cloud/cos_client.h"
#include "cloud/cos_transport.h"
#include "cloud/http_transport.h"
#include "console/backup_health.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "core/config.h"
#include "core/log.h"
#include "daemon/schedule.h"
#include "engine/archive.h"
#include "engine/exclude.h"
#include "service/service_manager.h"

namespace ostrel {
namespace {

// A bucket name in the 'name-appid' form, as far as the dashboard tells.
bool bucketLooksRight(const std::string& bucket) { return bucket.find('-') != std::string::npos; }

}  // namespace

StatusInfo checkConfigAndCOSStatus() {
  if (!fileExists(kConfigPath)) {
    return {"❌ 配置文件不存在", std::string(kConfigPath) + " 不存在"};
  }
  auto cfg = loadConfig(kConfigPath);
  if (!cfg) return {"❌ 配置文件格式错误", cfg.error().message()};
  if (cfg->Cos.SecretID.empty() || cfg->Cos.SecretKey.empty()) {
    return {"⚠️  COS认证信息未配置", "secret_id 或 secret_key 为空"};
  }
  if (!bucketLooksRight(cfg->Cos.Bucket)) {
    return {"⚠️  COS桶名称格式错误", "桶名称应为 'name-appid' 格式"};
  }
  // The menu must come up whatever the network does: the check gets a time
  // limit of its own, and a timeout reads as a failed connection.
  TransportSettings limited;
  limited.requestTimeout = kDashboardCosTimeout;
  auto client = createCOSClientWithSettings(*cfg, limited);
  if (!client) return {"⚠️  COS客户端创建失败", client.error().message()};
  if (auto tested = testCOSConnection(**client, cfg->Cos.Bucket); !tested) {
    return {"⚠️  COS连接失败", tested.error().message()};
  }
  return {"✅ 配置正常，COS连接成功", ""};
}

StatusInfo checkServiceStatus() {
  RunningState state = getServiceRunningStatus();
  if (state.Running) return {"✅ 服务运行中", "PID " + std::to_string(state.PID)};
  return {"○ 服务已停止", ""};
}

StatusInfo checkScheduleStatus() {
  if (!fileExists(kConfigPath)) return {"○ 配置文件不存在", ""};
  auto cfg = loadConfig(kConfigPath);
  if (!cfg) return {"❌ 读取配置失败", cfg.error().message()};
  if (cfg->Backup.Schedule.Enabled) {
    // Working out the next run reports a zone name that cannot be loaded.
    (void)calculateNextRunTime(cfg->Backup.Schedule);
    return {"✅ 定时任务已启用", ""};
  }
  return {"○ 定时任务已禁用", ""};
}

StatusInfo checkAutoStartStatus() {
  ServiceStatus status = getServiceManager()->Status();
  if (!status.Installed) return {"○ 未安装开机自启", ""};
  if (status.AutoStart) return {"✅ 开机自启已启用", ""};
  return {"○ 开机自启已禁用", ""};
}

StatusInfo checkBackupPathStatus() {
  if (!fileExists(kConfigPath)) return {"○ 配置文件不存在", ""};
  auto cfg = loadConfig(kConfigPath);
  if (!cfg) return {"❌ 读取配置失败", cfg.error().message()};
  const std::string& dir = cfg->Backup.DataDir;
  if (!fileExists(dir)) return {"❌ 备份路径不存在 (" + dir + ")", ""};
  // Sized as the backup sizes it: what the exclude patterns name is left out.
  auto size = calculateDirSize(dir, ExcludeRules::compile(cfg->Backup.Exclude.value_or(
                                        std::vector<std::string>())));
  if (!size) return {"⚠️  无法读取备份路径 (" + dir + ")", size.error().message()};
  if (*size == 0) return {"⚠️  备份路径为空 (" + dir + ")", ""};
  return {"✅ 备份路径就绪 (" + dir + ")", std::to_string(*size) + " bytes"};
}

DashboardRows formatDashboardRows(std::string_view configText, std::string_view serviceText,
                                  std::string_view scheduleText, std::string_view autoStartText) {
  const std::string left1 = "🔧 配置与COS: " + std::string(configText);
  const std::string left2 = "⏰ 定时任务: " + std::string(scheduleText);
  // Bytes, not characters or screen columns: the rows line up as the
  // program has always printed them.
  const size_t width = std::max(left1.size(), left2.size());
  DashboardRows rows;
  rows.first = "  " + left1 + std::string(width - left1.size(), ' ') +
               " | 🔄 服务: " + std::string(serviceText) + "\n";
  rows.second = "  " + left2 + std::string(width - left2.size(), ' ') +
                " | 🚀 开机自启: " + std::string(autoStartText) + "\n";
  return rows;
}

void showSystemStatus() {
  const StatusInfo config = checkConfigAndCOSStatus();
  const StatusInfo service = checkServiceStatus();
  const StatusInfo schedule = checkScheduleStatus();
  const StatusInfo autoStart = checkAutoStartStatus();
  DashboardRows rows =
      formatDashboardRows(config.text, service.text, schedule.text, autoStart.text);
  writeStdout(rows.first);
  writeStdout(rows.second);
  // The walk of the source comes last, so that the rows above are already
  // on the screen while a large source is measured.
  const StatusInfo backupPath = checkBackupPathStatus();
  writeStdout("  📁 备份路径: " + backupPath.text + "\n");
  // From the records alone: no request, no walk.
  writeStdout("  🛡️ 备份状态: " + checkBackupHealthStatus().text + "\n");
}

void showMainMenuHeader() {
  printLine("🚀 Ostrel 腾讯云 COS 备份工具 v1.0");
  printRule('=', 60);
  printLine("📊 系统状态检测:");
  showSystemStatus();
  printRule('=', 60);
}

}  // namespace ostrel
