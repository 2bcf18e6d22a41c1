#pragma once

#include <deque>
#include <optional>
#include <string>

#include "core/error.h"
#include "logview/log_reader.h"

namespace ostrel {

// The newest lines of a history file as far as it could be read.
struct HistoryTail {
  std::deque<std::string> lines;  // oldest first, at most `keep`
  std::optional<Error> error;     // why the reading stopped early, if it did
};

// The longest line the history reader takes, its line break included.
inline constexpr size_t kMaxHistoryLine = kMaxLogLineBytes;

// Reads an open file line by line to its end, holding the newest `keep`
// lines. Lines end at "\n" (one "\r" before it is dropped); a last line
// without "\n" counts, empty lines count. A line longer than kMaxHistoryLine
// stops the reading with an error.
HistoryTail readHistoryTail(int fd, size_t keep = 100);

// Prints the last ten lines of the history file, numbered from 1, under a
// header; "(暂无记录)" for an empty file. The error of an open or read
// failure (lines read before a read failure are printed first).
Status displayScheduleHistory(const std::string& historyFile);

}  // namespace ostrel
