#pragma once

#include <string>

#include "service/service_manager.h"

namespace ostrel {

// The service as a per-user launchd LaunchAgent, driven through the
// `launchctl` command. Every operation fills the three fields afresh (init),
// so an empty manager is a valid one and nothing carries over between calls.
class MacOSServiceManager : public ServiceManager {
 public:
  ostrel::Status Install() override;
  ostrel::Status Start() override;
  ostrel::Status Stop() override;
  ostrel::Status Restart() override;
  ServiceStatus Status() override;
  ostrel::Status Uninstall() override;

  // The property-list document for the filled manager.
  std::string generatePlistContent() const;

 private:
  void init();

  std::string serviceName;
  std::string plistPath;
  std::string programPath;
};

}  // namespace ostrel
