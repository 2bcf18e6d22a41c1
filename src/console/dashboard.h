#pragma once

#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace ostrel {

// The dashboard's limit for its COS connection check.
inline constexpr absl::Duration kDashboardCosTimeout = absl::Seconds(5);

// The result of one dashboard check: the short text the dashboard prints and
// a line of explanation that no screen shows.
struct StatusInfo {
  std::string text;
  std::string details;
};

// Each check works from scratch: it reads config/config.toml afresh, asks
// launchd, COS or the disk, and never fails (a failure is its text).
StatusInfo checkConfigAndCOSStatus();
StatusInfo checkServiceStatus();
StatusInfo checkScheduleStatus();
StatusInfo checkAutoStartStatus();
StatusInfo checkBackupPathStatus();

// The title, the rules and the dashboard of the main menu.
void showMainMenuHeader();

// The dashboard: two lines of two columns, then the backup path and the
// health of the backups (console/backup_health.h).
void showSystemStatus();

// The two lines of the dashboard's columns: each left part padded with spaces
// to the larger of the two lengths counted in UTF-8 bytes, then " | " and the
// right part. Each line ends with a line feed.
struct DashboardRows {
  std::string first;
  std::string second;
};
DashboardRows formatDashboardRows(std::string_view configText, std::string_view serviceText,
                                  std::string_view scheduleText, std::string_view autoStartText);

}  // namespace ostrel
