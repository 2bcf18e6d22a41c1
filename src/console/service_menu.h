#pragma once

namespace ostrel {

// The 服务管理 menu of the console; returns to the main menu when the user
// leaves it.
void handleServiceMenu();

}  // namespace ostrel
