#pragma once

namespace ostrel {

// The 日志管理 menu of the console; returns to the main menu when the user
// leaves it.
void handleLogMenu();

}  // namespace ostrel
