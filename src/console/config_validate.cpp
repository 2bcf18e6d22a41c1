// Option 2 of the configuration menu: one line per setting and a verdict.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "console/config_menu.h"
#include "console/terminal.h"
#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "crypto/configured_recipients.h"
#include "daemon/schedule.h"
#include "engine/exclude.h"
#include "notify/health_check.h"
#include "notify/notify_settings.h"

namespace ostrel {
namespace {

// Logs one line and counts a problem where the line reports one.
class Report {
 public:
  void good(const std::string& line) { printLog("info", line); }
  // A warning that leaves the verdict alone, for settings that have a default to fall back on.
  void note(const std::string& line) { printLog("warn", line); }
  void problem(const std::string& line) {
    printLog("warn", line);
    // Set once and never cleared, so a single problem decides the verdict however many good lines
    // follow.
    problems_ = true;
  }
  bool problems() const { return problems_; }

 private:
  bool problems_ = false;
};

bool missingOnDisk(const std::string& path) {
  struct stat st;
  // errno is read only after stat has failed, since a successful call need not reset it.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Credentials and bucket have no default, so leaving one empty is a problem; an empty region or
// prefix is only noted. Every setting is checked even after a problem, so the user sees the whole
// list in one pass.
void checkCosSettings(const CosConfig& cos, Report& r) {
  if (cos.SecretID.empty()) {
    r.problem("⚠️  腾讯云 COS SecretID 未配置");
  } else {
    r.good("✅ 腾讯云 COS SecretID 已配置");
  }
  if (cos.SecretKey.empty()) {
    r.problem("⚠️  腾讯云 COS SecretKey 未配置");
  } else {
    r.good("✅ 腾讯云 COS SecretKey 已配置");
  }
  if (cos.Region.empty()) {
    r.note("⚠️  COS 区域未配置，将使用默认值");
  } else {
    r.good("✅ COS 区域已配置: " + cos.Region);
  }
  if (cos.Bucket.empty()) {
    r.problem("⚠️  COS 桶名称未配置");
  } else {
    r.good("✅ COS 桶名称已配置: " + cos.Bucket);
  }
  if (cos.Prefix.empty()) {
    r.note("⚠️  COS 存储前缀未配置，将使用默认值");
  } else {
    r.good("✅ COS 存储前缀已配置: " + cos.Prefix);
  }
}

// The optional cap; nothing is said when it is absent.
void checkUploadLimit(const CosConfig& cos, Report& r) {
  if (!cos.UploadLimit) return;
  if (!parseSizeText(*cos.UploadLimit)) {
    r.problem("⚠️  上传限速配置无效: " + *cos.UploadLimit);
  } else {
    r.good("✅ 上传限速已配置: " + *cos.UploadLimit);
  }
}

// The optional exclude patterns; nothing is said when they are absent.
void checkExcludes(const BackupConfig& backup, Report& r) {
  if (!backup.Exclude) return;
  const ExcludeRules rules = ExcludeRules::compile(*backup.Exclude);
  for (const PatternProblem& problem : rules.problems()) {
    r.problem(absl::StrFormat("⚠️  排除规则无效: %s (%s)", problem.pattern, problem.reason));
  }
  if (rules.problems().empty()) {
    r.good(absl::StrFormat("✅ 排除规则已配置: %d 条", backup.Exclude->size()));
  }
}

// The optional stream setting; nothing is said when it is absent.
void checkStream(const BackupConfig& backup, Report& r) {
  if (!backup.Stream) return;
  r.good(*backup.Stream ? "✅ 边压缩边上传: 已开启，归档不写入磁盘"
                        : "✅ 边压缩边上传: 已关闭，磁盘空间不足时备份失败");
}

// The optional seekable setting; nothing is said when it is absent.
void checkSeekable(const BackupConfig& backup, Report& r) {
  if (!backup.Seekable) return;
  r.good(*backup.Seekable ? "✅ 分帧归档: 已开启，部分恢复只取所需的帧"
                          : "✅ 分帧归档: 已关闭，归档为单个压缩帧");
}

// The optional cap on compression workers; nothing is said when it is absent.
void checkThreads(const BackupConfig& backup, Report& r) {
  if (!backup.Threads) return;
  const int64_t threads = *backup.Threads;
  if (threads < 0) {
    r.problem(absl::StrFormat("⚠️  压缩线程数配置无效，应为 0 或正整数: %d",
                              threads));
  } else if (threads == 0) {
    r.good("📋 压缩线程数: 自动");
  } else {
    r.good(absl::StrFormat("✅ 压缩线程上限已配置: %d", threads));
  }
}

void checkDataDir(const std::string& dir, Report& r) {
  if (dir.empty()) {
    r.problem("⚠️  备份目录未配置");
  } else if (missingOnDisk(dir)) {
    r.problem("⚠️  备份目录不存在: " + dir);
  } else {
    // Anything but "nothing there" (permission denied, say) counts as set.
    r.good("✅ 备份目录已配置: " + dir);
  }
}

void checkSchedule(const ScheduleConfig& s, Report& r) {
  // A disabled schedule is not examined further: an hour of 99 passes as long as Enabled is false.
  if (!s.Enabled) {
    r.good("📋 定时任务已禁用");
    return;
  }
  // The hour goes first and hides the minute: 24:75 reports only the hour, 23:75 the minute. The
  // time zone below is checked in either case.
  if (s.Hour < 0 || s.Hour > 23) {
    r.problem("⚠️  定时任务小时配置无效");
  } else if (s.Minute < 0 || s.Minute > 59) {
    r.problem("⚠️  定时任务分钟配置无效");
  } else {
    // Both numbers are padded to two digits, so hour 3 and minute 5 print as 03:05.
    r.good(absl::StrFormat("✅ 定时任务已配置: %02d:%02d", s.Hour, s.Minute));
  }
  if (s.Timezone.empty()) {
    r.note("⚠️  定时任务时区未配置，将使用系统时区");
  } else if (!loadScheduleZone(s.Timezone, absl::LocalTimeZone())) {
    r.problem("⚠️  定时任务时区配置无效: " + s.Timezone);
    printLog("warn",
             "⚠️  支持的时区格式: Asia/Shanghai, America/New_York, Europe/London 等");
  } else {
    r.good("✅ 定时任务时区已配置: " + s.Timezone);
  }
}

// Only what the user set: a file without [notify] adds no lines.
void checkNotify(const NotifyConfig& n, Report& r) {
  if (!n.Webhook.empty()) {
    if (auto form = checkWebhookUrl(n.Webhook); !form) {
      r.problem("⚠️  " + webhookProblemText(form.error()));
    } else {
      r.good("✅ 健康检查地址已配置: " + redactedUrl(n.Webhook));
      if (isPlainHttpWebhook(n.Webhook)) r.note("⚠️  健康检查地址使用 http，令牌以明文传输");
    }
  }
  if (n.AlertAfterHours < 0) {
    r.problem(std::string("⚠️  ") + kAlertAgeProblemText);
  } else if (n.AlertAfterHours != NotifyConfig().AlertAfterHours) {
    r.good(n.AlertAfterHours == 0
               ? std::string("📋 备份停滞告警已关闭")
               : absl::StrFormat("✅ 备份停滞告警: 超过 %d 小时没有成功的备份时提醒",
                                 n.AlertAfterHours));
  }
}

// Only with [encryption]: a file without it adds no line.
void checkEncryption(const EncryptionConfig& e, Report& r) {
  if (!e.Recipients || e.Recipients->empty()) return;
  auto recipients = configuredRecipients(e);
  if (!recipients) {
    r.problem("⚠️  " + recipients.error().message());
  } else {
    r.good(encryptionStatusLine(recipients->size()));
  }
}

}  // namespace

std::string encryptionStatusLine(size_t recipients) {
  return absl::StrFormat("🔒 加密: 已启用 (%d 个公钥)", recipients);
}

void validateConfig() {
  auto cfg = loadConfig(kConfigPath);
  if (!cfg) {
    showErrorAndWait(cfg.error(), "配置文件解析失败", {"检查配置文件格式和内容"});
    return;
  }
  printLog("info", "✅ 配置文件格式正确");
  Report report;
  // Harmless to the run, so no problem for the verdict; but a setting the
  // user meant is not applied.
  for (const UnknownSetting& unknown : cfg->Unknown) report.note(unknownSettingText(unknown));
  checkCosSettings(cfg->Cos, report);
  checkUploadLimit(cfg->Cos, report);
  checkDataDir(cfg->Backup.DataDir, report);
  checkExcludes(cfg->Backup, report);
  checkStream(cfg->Backup, report);
  checkSeekable(cfg->Backup, report);
  checkThreads(cfg->Backup, report);
  checkSchedule(cfg->Backup.Schedule, report);
  checkNotify(cfg->Notify, report);
  checkEncryption(cfg->Encryption, report);
  if (report.problems()) {
    printLog("warn", "⚠️  配置存在问题，请修复后重试");
  } else {
    printLog("info", "🎉 配置验证通过！");
  }
  pauseForKey();
}

}  // namespace ostrel
