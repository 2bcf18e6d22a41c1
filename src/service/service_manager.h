#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace ostrel {

// The daemon as launchd reports it.
struct ServiceStatus {
  bool Running = false;            // listed by launchd with a process ID above zero
  int64_t PID = 0;                 // that process ID; 0 when not running
  bool AutoStart = false;          // starts at login: Installed, when the listing could be read
  bool Installed = false;          // the property list exists
  std::optional<Error> LastError;  // the failure of the job listing
};

// The background service: a per-user LaunchAgent that runs this program with
// --daemon. Every operation works from scratch; nothing is cached.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // (The operation Status shadows the result type of the same name inside
  // the class, hence the qualified ostrel::Status.)
  virtual ostrel::Status Install() = 0;
  virtual ostrel::Status Start() = 0;
  virtual ostrel::Status Stop() = 0;
  virtual ostrel::Status Restart() = 0;
  virtual ServiceStatus Status() = 0;
  virtual ostrel::Status Uninstall() = 0;
};

// The launchd label of the daemon's job.
inline constexpr const char* kServiceLabel = "com.ostrel.daemon";

// The property list of the LaunchAgent:
// $HOME/Library/LaunchAgents/com.ostrel.daemon.plist. When HOME is unset or
// empty, the home directory of the user's account entry is used; empty when
// there is none either.
std::string launchAgentPlistPath();

// The error text when no home directory can be found.
inline constexpr const char* kNoHomeText = "无法确定用户主目录 (HOME 未设置)";

// A fresh manager (the launchd one).
std::unique_ptr<ServiceManager> getServiceManager();

// Status() of a fresh manager.
ServiceStatus getServiceStatus();

// "✅ 已启用" when the service starts at login, else "○ 已禁用".
std::string getAutoStartStatusText();

struct RunningState {
  bool Running = false;
  int64_t PID = 0;
};

// Whether the daemon's job runs, from launchd's job listing alone: the first
// listing line holding the label whose first field is a positive number.
// Any failure reads as not running.
RunningState getMacOSServiceStatus();

// The same as getMacOSServiceStatus.
RunningState getServiceRunningStatus();

// The absolute path of the running executable, or "unknown".
std::string getCurrentExecutablePath();

}  // namespace ostrel
