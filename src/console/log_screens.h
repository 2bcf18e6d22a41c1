#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "logview/log_files.h"

namespace ostrel {

// The screens of the log menu. Each clears the terminal, prints its title
// and rule, works on the log directory of the working directory and ends
// waiting for Enter (the file picker returns at once on an empty answer).

// The status lines under the menu's title: how many log files, their total
// size and the newest one. No clearing, no pause.
void showLogStatus();

// Option 1: the last 50 lines of the newest log file.
void viewLatestLogs();
// Option 2: pick a log file and a number of lines to show from its end.
void viewLogFiles();
// Option 3: search every log file for a keyword.
void searchLogs();
// Option 4: delete old log files after confirmation.
void cleanupLogs();
// Option 5: choose log files to export (the export itself is not available).
void exportLogs();
// Option 6: what the log output is like.
void logSettings();

// The log files for a screen that needs at least one. When they cannot be
// listed, or there are none (`noneText` is shown), the reason is printed,
// the screen waits for Enter, and the answer is empty.
std::optional<std::vector<LogFileInfo>> logFilesForScreen(std::string_view noneText);

// Prints the last `lines` lines of `filename` (at least 1, at most
// kMaxTailLines: a larger count is told "最多显示 10000 行" first), with a
// banner when the file has more. A regular file is read from its end, only
// as far as the lines shown. Nothing is printed when the file cannot be
// opened; on a read error (a line over 64 KiB among those shown) the lines
// before it are printed and the error returned.
Status displayTailLog(const std::string& filename, int64_t lines);

}  // namespace ostrel
