/*
 * Supplies what callers need around the manager: where the plist belongs, which executable it
 * should run, and short queries about the service. The full status goes through a fresh manager,
 * while the running state reads the job listing directly and skips the plist check.
 */
#include "service/service_manager.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/fs.h"
#include "service/executable_path.h"
#include "service/launchd_listing.h"
#include "service/macos_service_manager.h"
#include "service/process.h"

namespace ostrel {
namespace {

std::string homeDirectory() {
  // An empty HOME is treated like an unset one; otherwise the plist path would not start in a home
  // directory.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with a null `found` when the user has no entry. The strings of `pw` lie
  // in `buf`, so the directory is returned as a copy.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return found->pw_dir;
  }
  return "";
}

}  // namespace

std::string launchAgentPlistPath() {
  std::string home = homeDirectory();
  if (home.empty()) return "";
  return joinPath(joinPath(joinPath(home, "Library"), "LaunchAgents"),
                  std::string(kServiceLabel) + ".plist");
}

std::unique_ptr<ServiceManager> getServiceManager() {
  return std::make_unique<MacOSServiceManager>();
}

ServiceStatus getServiceStatus() { return getServiceManager()->Status(); }

std::string getAutoStartStatusText() {
  return getServiceStatus().AutoStart ? "✅ 已启用" : "○ 已禁用";
}

RunningState getMacOSServiceStatus() {
  auto listing = runCommand({"launchctl", "list"},
                            {.Stdout = ChildOutput::Capture, .Stderr = ChildOutput::Discard});
  if (!listing) return {};
  return firstRunningState(listing->Stdout, kServiceLabel);
}

RunningState getServiceRunningStatus() { return getMacOSServiceStatus(); }

std::string getCurrentExecutablePath() {
  // Worked out once: the answer describes how the process was started, and
  // the program never changes its working directory.
  static const std::string path = [] {
    std::optional<std::string> os = osExecutablePath();
    if (!os) return std::string("unknown");
    // An absolute path is kept as it is and a relative one is made absolute; "unknown" is
    // remembered for the life of the process too.
    if (os->starts_with("/")) return *os;
    auto abs = absolutePath(*os);
    return abs ? *abs : std::string("unknown");
  }();
  return path;
}

}  // namespace ostrel
