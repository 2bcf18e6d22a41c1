#pragma once

// Pieces shared by the service menu's screens.

#include <string>
#include <string_view>

#include "service/service_manager.h"

namespace ostrel {

// "● 运行中 (PID: n)" or "○ 已停止".
std::string runningText(const RunningState& state);

// An action's title line and its rule, below what is on screen.
void showActionTitle(std::string_view title);

// After a successful start or restart: waits for the daemon to come up, then
// logs whether it runs.
void reportStartedService();

}  // namespace ostrel
