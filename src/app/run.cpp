#include "app/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "app/texts.h"
#include "cloud/cos_client.h"
#include "console/keygen_command.h"
#include "console/main_menu.h"
#include "console/program_exit.h"
#include "console/restore_commands.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/options.h"
#include "core/std_descriptors.h"
#include "core/stop_signals.h"
#include "core/workdir.h"
#include "crypto/configured_recipients.h"
#include "daemon/daemon.h"
#include "notify/run_history.h"
#include "notify/run_record.h"

namespace ostrel {
namespace {

// Names outside ASCII in the archive need a UTF-8 character type.
void setUtf8Locale() {
  // The first locale the system accepts wins; if it has none of them, the current one stays in
  // force.
  for (const char* name : {"C.UTF-8", "UTF-8", "en_US.UTF-8"}) {
    if (std::setlocale(LC_CTYPE, name) != nullptr) return;
  }
}

// Only ENOENT counts as missing. Any other stat failure, such as a denied permission, returns
// false, so no default is generated where a file may already exist.
bool configMissing() {
  struct stat st;
  return ::stat(kConfigPath, &st) != 0 && errno == ENOENT;
}

int runDaemonBranch() {
  exitIfError(setupDirectories(), "确保目录存在失败");
  if (configMissing()) exitIfError(generateDefaultConfig(kConfigPath), "生成默认配置文件失败");
  auto cfg = loadConfig(kConfigPath);
  if (!cfg) exitIfError(std::optional<Error>(cfg.error()), "加载配置失败");
  if (auto recipients = configuredRecipients(cfg->Encryption); !recipients) {
    exitIfError(std::optional<Error>(recipients.error()), "加载配置失败");
  }
  auto client = createCOSClient(*cfg);
  if (!client) exitIfError(std::optional<Error>(client.error()), "创建COS客户端失败");
  return startDaemonMode(*cfg, *client);
}

int runDefaultBranch() {
  // The console and the one-shot put the terminal back however they end.
  installStopSignalHandlers();
  exitIfError(setupDirectories(), "确保目录存在失败");
  // Whatever stands at the path must be a file before any screen reads it.
  if (auto kind = checkConfigFileKind(kConfigPath); !kind) {
    exitIfError(std::optional<Error>(Error::wrap("读取配置文件失败: %w", kind.error())),
                "加载配置失败");
  }
  if (configMissing()) {
    exitIfError(generateDefaultConfig(kConfigPath), "生成默认配置文件失败");
    printLog("info", std::string("已生成默认配置文件: ") + kConfigPath);
    printLog("info", "请编辑配置文件设置腾讯云 COS 认证信息");
    printLog("info", "现在将启动交互式菜单进行配置...");
  }
  showInteractiveMenu();
  return 0;
}

// --status: the two records as one JSON object (with a run killed before it
// ended, when there was one, and the last runs); 0 when the last success is
// younger than the alarm age. Reads only, writes no log line.
int runStatusBranch() {
  int64_t alertAfterHours = NotifyConfig().AlertAfterHours;
  if (auto cfg = loadConfig(kConfigPath)) alertAfterHours = cfg->Notify.AlertAfterHours;
  auto read = [](const char* path) -> std::optional<RunRecord> {
    auto record = readRunRecord(path);
    if (record) return *record;
    (void)writeAll(STDERR_FILENO, "ostrel: " + record.error().message() + "\n");
    return std::nullopt;
  };
  const std::optional<RunRecord> lastRun = read(kLastRunPath);
  const std::optional<RunRecord> lastSuccess = read(kLastSuccessPath);
  writeStdout(encodeRecordPair(lastRun, lastSuccess, unfinishedRun(),
                               readRunHistory(kStatusHistoryRuns)) +
              "\n");
  return successIsFresh(lastSuccess, currentTime(), alertAfterHours) ? 0 : 1;
}

}  // namespace

int run(int argc, char** argv) {
  // Before anything opens a file: see openClosedStandardDescriptors.
  if (auto opened = openClosedStandardDescriptors(); !opened) {
    (void)writeAll(STDERR_FILENO, "ostrel: " + opened.error().message() + "\n");
    return 1;
  }
  setUtf8Locale();
  // A closed pipe on standard output must not end a backup; writes report
  // the error instead. (Child processes get the default back.)
  std::signal(SIGPIPE, SIG_IGN);
  const std::string programName = argc > 0 ? argv[0] : "ostrel";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome parsed = parseOptions(programName, args);
  if (parsed.exit) {
    (void)writeAll(STDERR_FILENO, parsed.errorText);
    return parsed.exitStatus;
  }
  const Options& o = parsed.options;
  int status;
  if (o.Version) {
    writeStdout(kVersionText);
    status = 0;
  } else if (o.Help) {
    writeStdout(kHelpText);
    status = 0;
  } else if (o.List) {
    status = runListCommand();
  } else if (o.Verify) {
    status = runVerifyCommand(*o.Verify, o.Identity);
  } else if (o.Restore) {
    status = runRestoreCommand(*o.Restore, *o.To, o.Identity, o.Paths);
  } else if (o.Contents) {
    status = runContentsCommand(*o.Contents, o.Identity);
  } else if (o.Keygen) {
    status = runKeygenCommand();
  } else if (o.Status) {
    status = runStatusBranch();
  } else if (o.Daemon) {
    status = runDaemonBranch();
  } else {
    status = runDefaultBranch();
  }
  flushLogs();
  restoreTerminal();
  return status;
}

}  // namespace ostrel
