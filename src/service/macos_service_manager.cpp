#include "service/macos_service_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.h"
#include "core/log.h"
#include "service/launch_agent_plist.h"
#include "service/launchd_listing.h"
#include "service/process.h"

namespace ostrel {
namespace {

// launchctl's own output means nothing to the user; its failure does.
Status launchctl(const std::string& verb, const std::string& operand) {
  // runCommand also fails on a non-zero exit status or a signal, so a launchctl that reports
  // failure that way becomes an error here.
  auto run = runCommand({"launchctl", verb, operand},
                        {.Stdout = ChildOutput::Discard, .Stderr = ChildOutput::Discard});
  if (!run) return std::unexpected(run.error());
  return ok();
}

// What stood at the plist's path before an install wrote it, so that a
// failed install can leave the path as it found it.
class PlistBefore {
 public:
  static PlistBefore read(const std::string& path) {
    PlistBefore before;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      before.kind_ = errno == ENOENT ? Kind::Absent : Kind::Unknown;
      return before;
    }
    if (!S_ISREG(st.st_mode)) return before;
    auto content = readFile(path);
    if (!content) return before;
    before.kind_ = Kind::File;
    before.content_ = std::move(*content);
    return before;
  }

  // Removes the file the install wrote, or writes the earlier content back.
  // What could not be read before is left as the install made it.
  void putBack(const std::string& path) const {
    Status back = ok();
    if (kind_ == Kind::Absent) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        back = std::unexpected(fileError("remove", path));
    } else if (kind_ == Kind::File) {
      back = replaceFileContent(path, content_);
    }
    if (!back) printLog("warn", "恢复 plist 文件失败: " + back.error().message());
  }

 private:
  enum class Kind { Absent, File, Unknown };
  Kind kind_ = Kind::Unknown;
  std::string content_;
};

}  // namespace

void MacOSServiceManager::init() {
  serviceName = kServiceLabel;
  plistPath = launchAgentPlistPath();
  programPath = getCurrentExecutablePath();
}

std::string MacOSServiceManager::generatePlistContent() const {
  return launchAgentPlist(serviceName, programPath);
}

ostrel::Status MacOSServiceManager::Install() {
  init();
  printLog("info", "正在安装 macOS LaunchAgent 服务...");
  if (plistPath.empty()) {
    return std::unexpected(Error::wrap("创建 LaunchAgents 目录失败: %w", Error(kNoHomeText)));
  }
  if (auto fit = checkLaunchAgentProgramPath(programPath); !fit) {
    return std::unexpected(fit.error());
  }
  const size_t slash = plistPath.rfind('/');
  const std::string dir = slash == 0 ? "/" : plistPath.substr(0, slash);
  if (auto made = makeDirs(dir, 0755); !made) {
    return std::unexpected(Error::wrap("创建 LaunchAgents 目录失败: %w", made.error()));
  }
  // A failed install must not leave a plist that the details screen then
  // reports as installed: the path goes back to what it was.
  const PlistBefore before = PlistBefore::read(plistPath);
  if (auto written = replaceFileContent(plistPath, generatePlistContent()); !written) {
    return std::unexpected(Error::wrap("写入 plist 文件失败: %w", written.error()));
  }
  if (auto made = makeLaunchAgentLogDirectory(programPath); !made) {
    before.putBack(plistPath);
    return std::unexpected(Error::wrap("创建日志目录失败: %w", made.error()));
  }
  if (auto loaded = launchctl("load", plistPath); !loaded) {
    before.putBack(plistPath);
    return std::unexpected(Error::wrap("加载 LaunchAgent 失败: %w", loaded.error()));
  }
  printLog("info", "✅ macOS LaunchAgent 服务安装成功");
  return ok();
}

ostrel::Status MacOSServiceManager::Start() {
  init();
  printLog("info", "正在启动服务...");
  if (auto started = launchctl("start", serviceName); !started) {
    return std::unexpected(Error::wrap("启动服务失败: %w", started.error()));
  }
  printLog("info", "✅ 服务启动成功");
  return ok();
}

ostrel::Status MacOSServiceManager::Stop() {
  init();
  printLog("info", "正在停止服务...");
  if (auto stopped = launchctl("stop", serviceName); !stopped) {
    return std::unexpected(Error::wrap("停止服务失败: %w", stopped.error()));
  }
  printLog("info", "✅ 服务停止成功");
  return ok();
}

ostrel::Status MacOSServiceManager::Restart() {
  // A failed stop returns here, and the job is not started again.
  OSTREL_TRY(Stop());
  // The pause gives launchd time to see the job end; a failed pause only
  // shortens it.
  (void)runCommand({"sleep", "5"},
                   {.Stdout = ChildOutput::Discard, .Stderr = ChildOutput::Discard});
  return Start();
}

ServiceStatus MacOSServiceManager::Status() {
  init();
  ServiceStatus status;
  struct stat st;
  status.Installed = !plistPath.empty() && ::stat(plistPath.c_str(), &st) == 0;
  auto listing = runCommand({"launchctl", "list"},
                            {.Stdout = ChildOutput::Capture, .Stderr = ChildOutput::Discard});
  // Without a listing, Installed still holds the result of stat, while Running, PID and AutoStart
  // keep their defaults.
  if (!listing) {
    status.LastError = listing.error();
    return status;
  }
  RunningState state = firstListedState(listing->Stdout, serviceName);
  status.Running = state.Running;
  status.PID = state.PID;
  status.AutoStart = status.Installed;
  return status;
}

// Goes on when stopping or unloading fails, so a job that is not running or not loaded does not
// keep the plist from being removed. Stop needs only the label, so it runs even when no home
// directory is known.
ostrel::Status MacOSServiceManager::Uninstall() {
  init();
  printLog("info", "正在卸载 macOS LaunchAgent 服务...");
  (void)Stop();
  if (plistPath.empty()) {
    return std::unexpected(Error::wrap("删除 plist 文件失败: %w", Error(kNoHomeText)));
  }
  if (auto unloaded = launchctl("unload", plistPath); !unloaded) {
    printLog("warn", "卸载服务失败: " + unloaded.error().message());
  }
  // A plist that is already gone counts as removed, so a repeated uninstall can succeed.
  if (::unlink(plistPath.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(
        Error::wrap("删除 plist 文件失败: %w", systemError("remove " + plistPath)));
  }
  printLog("info", "✅ macOS LaunchAgent 服务卸载成功");
  return ok();
}

}  // namespace ostrel
