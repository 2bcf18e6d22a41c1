// Placeholder until the LaunchAgent manager lands: the job listing is read
// for real, the managing operations report that they are not available.
#include "service/service_manager.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "service/process.h"

namespace ostrel {
namespace {

class PendingServiceManager : public ServiceManager {
 public:
  ostrel::Status Install() override { return notYet(); }
  ostrel::Status Start() override { return notYet(); }
  ostrel::Status Stop() override { return notYet(); }
  ostrel::Status Restart() override { return notYet(); }
  ServiceStatus Status() override {
    ServiceStatus s;
    RunningState r = getMacOSServiceStatus();
    s.Running = r.Running;
    s.PID = r.PID;
    return s;
  }
  ostrel::Status Uninstall() override { return notYet(); }

 private:
  static ostrel::Status notYet() { return std::unexpected(Error("服务管理尚未提供")); }
};

}  // namespace

std::unique_ptr<ServiceManager> getServiceManager() {
  return std::make_unique<PendingServiceManager>();
}

ServiceStatus getServiceStatus() { return getServiceManager()->Status(); }

std::string getAutoStartStatusText() {
  return getServiceStatus().AutoStart ? "✅ 已启用" : "○ 已禁用";
}

RunningState getMacOSServiceStatus() {
  auto out = runCommand({"launchctl", "list"},
                        {.Stdout = ChildOutput::Capture, .Stderr = ChildOutput::Discard});
  if (!out) return {};
  std::istringstream lines(out->Stdout);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(kServiceLabel) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    char* end = nullptr;
    long long pid = std::strtoll(first.c_str(), &end, 10);
    if (!first.empty() && end && *end == '\0' && pid > 0) return {true, pid};
  }
  return {};
}

RunningState getServiceRunningStatus() { return getMacOSServiceStatus(); }

std::string getCurrentExecutablePath() { return "unknown"; }

}  // namespace ostrel
