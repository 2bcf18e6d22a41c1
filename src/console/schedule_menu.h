#pragma once

namespace ostrel {

// The 定时任务 menu of the console; returns to the main menu when the user
// leaves it.
void handleScheduleMenu();

}  // namespace ostrel
