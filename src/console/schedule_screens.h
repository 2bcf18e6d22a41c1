#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"

namespace ostrel {

// The screens of the schedule menu. Each clears the screen first and ends
// with a pause; each reads config/config.toml afresh.

// The state block at the top of the menu: schedule, next run, daemon.
void showScheduleStatus();

// Options 1 to 4: switch the schedule on or off, change its time, show the
// next run with the plan of the coming week.
void enableSchedule();
void disableSchedule();
void modifyScheduleTime();
void showNextRunTime();

// Options 5 to 7: one scheduled run at once, the run history, the settings.
void runScheduledBackupNow();
void viewScheduleHistory();
void scheduleSettings();

// The configuration for one screen; a failure is logged ("读取配置失败: ...").
std::optional<Config> loadScreenConfig();

// Writes the record back in place; a failure is logged ("保存配置失败: ...").
bool saveScreenConfig(const Config& cfg);

// A question answered with y or yes (any letter case).
bool confirm(std::string_view question);

// One screen: the title and its rule, the configuration, the work, the pause
// (which follows every way through the work).
void runScreen(std::string_view title, void (*work)(Config& cfg));

}  // namespace ostrel
