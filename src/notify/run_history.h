#pragma once

// logs/runs.jsonl: one line per run, appended when the run has ended, in
// the fields of last-run.json. A line a killed writer left half written is
// skipped by readers and never spoils a later line. The file keeps the
// newest kRunHistoryKeep runs: once it passes kRunHistoryTrimAt lines a run
// that held the backup lock rewrites it in one step.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "core/error.h"
#include "notify/run_record.h"

namespace ostrel {

inline constexpr const char* kRunHistoryPath = "logs/runs.jsonl";
inline constexpr size_t kRunHistoryKeep = 1000;
inline constexpr size_t kRunHistoryTrimAt = 2000;

// The record as one line of JSON, line feed included.
std::string encodeRunHistoryLine(const RunRecord& record);

// Appends the record's line with one write (mode 0644 for a new file, its
// directory made when missing).
// Writers and the trim take turns through a lock on the file; a last line
// left without its line feed is ended first.
Status appendRunHistory(const RunRecord& record, const std::string& path = kRunHistoryPath);

// Rewrites the file with its newest `keep` lines when it holds more than
// `trimAt`, replacing it in one step; otherwise leaves it alone. Nothing to
// do without a file.
Status trimRunHistory(const std::string& path = kRunHistoryPath, size_t keep = kRunHistoryKeep,
                      size_t trimAt = kRunHistoryTrimAt);

// The newest `count` records, oldest first, read from the end of the file
// back; with `since`, only those newer, up to the first older one met. A
// line that does not read as a record is passed over; no file, or one that
// cannot be read, gives none.
std::vector<RunRecord> readRunHistory(size_t count, const std::string& path = kRunHistoryPath,
                                      std::optional<absl::Time> since = std::nullopt);

}  // namespace ostrel
