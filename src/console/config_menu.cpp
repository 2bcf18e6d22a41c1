/*
 * The configuration menu: shows how the configuration file stands and lets the user edit, reset,
 * view and test it. runMenuLoop gets a callback that draws the status and a table that maps keys
 * to handlers. The handlers share no state in memory; those that need settings load the file at
 * kConfigPath themselves, so an edit or reset counts from the next action on.
 */
#include "console/config_menu.h"

#include <string>
#include <vector>

#include "cloud/cos_client.h"
#include "console/safe_path.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "core/config.h"
#include "core/fs.h"
#include "core/log.h"
#include "logview/secret_mask.h"

namespace ostrel {
namespace {

// A file larger than this is no configuration; the view refuses it.
constexpr size_t kMaxViewBytes = 1 << 20;

// Stops at the first level that fails, since nothing below it could be read: file present, file
// parses, then single values. No request goes to COS; the values are tested only for being empty.
void showConfigStatus() {
  if (!fileExists(kConfigPath)) {
    printLine("当前配置状态: ❌ 配置文件不存在");
    printLine("COS连接状态: ❌ 无法测试");
    return;
  }
  printLine("当前配置状态: ✅ 配置文件存在");
  auto cfg = loadConfig(kConfigPath);
  if (!cfg) {
    printLine("配置文件格式: ❌ 解析错误");
    return;
  }
  printLine("配置文件格式: ✅ 有效");
  const bool credentials = !cfg->Cos.SecretID.empty() && !cfg->Cos.SecretKey.empty();
  printLine(credentials ? "COS认证信息: ✅ 已配置" : "COS认证信息: ❌ 未配置");
  printLine(cfg->Cos.Bucket.empty() ? "COS桶名称: ❌ 未配置" : "COS桶名称: ✅ " + cfg->Cos.Bucket);
  printLine(cfg->Backup.DataDir.empty() ? "备份目录: ❌ 未配置"
                                        : "备份目录: ✅ " + cfg->Backup.DataDir);
}

}  // namespace

void handleConfigMenu() {
  // Static, so the table is built once; the entry without a handler is the way back to the main
  // menu.
  static const std::vector<MenuEntry> entries = {
      {"1", "编辑配置文件", editConfigFile},
      {"2", "验证配置有效性", validateConfig},
      {"3", "重置为默认配置", resetConfig},
      {"4", "测试 COS 连接", testCOSConnectivity},
      {"5", "查看配置文件内容", viewConfigFile},
      {"0", "返回主菜单", nullptr},
  };
  const auto show = [] {
    showScreenTitle("🔧 配置管理");
    showConfigStatus();
    printLine("");
  };
  (void)runMenuLoop(show, entries);
}

void editConfigFile() {
  printLog("info", "正在打开配置文件编辑器...");
  if (auto opened = safeOpenEditor(kConfigPath); !opened) {
    showErrorAndWait(opened.error(), "无法打开编辑器",
                     {"1. 检查文件路径是否正确", "2. 确有编辑器权限",
                      std::string("3. 手动编辑配置文件: ") + kConfigPath});
  } else {
    // Says only that the editor call succeeded. The edited text is not parsed here;
    // showConfigStatus does that when the status is next drawn.
    printLog("info", "配置文件编辑完成");
  }
  pauseForKey();
}

void resetConfig() {
  printLine("⚠️  警告: 即将重置配置文件为默认设置");
  printLine("这将丢失当前的所有配置");
  printLine("");
  const std::string answer = getUserInput("确认重置？这将丢失当前配置 [y/N]: ");
  // The question comes before generateDefaultConfig because no copy of the current file is made
  // here; an answer that isYes does not accept leaves it untouched.
  if (isYes(answer)) {
    if (auto written = generateDefaultConfig(kConfigPath); !written) {
      showErrorAndWait(written.error(), "重置配置失败", {"检查文件权限和磁盘空间"});
    } else {
      printLog("info", "✅ 配置文件已重置为默认设置");
    }
  } else {
    printLog("info", "取消重置配置");
  }
  pauseForKey();
}

void testCOSConnectivity() {
  auto cfg = loadConfig(kConfigPath);
  if (!cfg) {
    showErrorAndWait(cfg.error(), "加载配置失败", {"检查配置文件是否存在和格式是否正确"});
    return;
  }
  // Missing credentials or bucket are reported before a client is created, so the network is not
  // tried with settings that cannot work.
  if (cfg->Cos.SecretID.empty() || cfg->Cos.SecretKey.empty()) {
    printLog("error", "❌ 腾讯云 COS 认证信息未配置");
  } else if (cfg->Cos.Bucket.empty()) {
    printLog("error", "❌ COS 桶名称未配置");
  } else {
    printLog("info", "正在测试 COS 连接...");
    auto client = createCOSClient(*cfg);
    if (!client) {
      showErrorAndWait(client.error(), "创建COS客户端失败", {"检查配置文件和网络连接"});
      return;
    }
    // The first * opens the Result, the second the shared pointer inside it.
    if (auto tested = testCOSConnection(**client, cfg->Cos.Bucket); !tested) {
      showErrorAndWait(
          tested.error(), "COS 连接测试失败",
          {"1. 检查 SecretID 和 SecretKey 是否正确", "2. 确认桶名称格式为 'name-appid'",
           "3. 验证区域配置是否正确", "4. 检查网络连接是否正常"});
    } else {
      printLog("info", "✅ COS 连接测试成功");
      printLog("info", "✅ 认证信息正确");
      printLog("info", "✅ 桶访问权限正常");
    }
  }
  pauseForKey();
}

void viewConfigFile() {
  if (!fileExists(kConfigPath)) {
    printLog("error", "配置文件不存在");
    pauseForKey();
    return;
  }
  printLog("info", "配置文件内容:");
  printLog("info", std::string("文件路径: ") + kConfigPath);
  printRule('=', 50);
  // The limit keeps an oversized file from being read whole into memory and written to the
  // terminal.
  auto content = readFile(kConfigPath, kMaxViewBytes);
  if (!content) {
    showErrorAndWait(content.error(), "读取配置文件失败", {"检查文件权限和路径"});
    return;
  }
  // Shown on the screen only, never logged; the secret key and the
  // webhook's path never appear.
  auto cfg = loadConfig(kConfigPath);
  // A file that does not parse is still shown, so that the user can find the mistake. Both values
  // are then passed empty, and the masking has only the text itself to go by.
  const std::string secretKey = cfg ? cfg->Cos.SecretKey : std::string();
  const std::string webhook = cfg ? cfg->Notify.Webhook : std::string();
  writeStdout(maskSecretKeyInConfigText(*content, secretKey, webhook) + "\n");
  printRule('=', 50);
  pauseForKey();
}

}  // namespace ostrel
