#pragma once

// The records every run leaves in logs/: last-run.json, replaced by each run
// at its end, and last-success.json, replaced only by a run that finished
// its backup. Each is one JSON object; neither holds a secret.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "core/error.h"
#include "core/workdir.h"
#include "notify/current_run.h"

namespace ostrel {

// An entry a run could not read, as its record names it.
struct UnreadablePath {
  std::string path;
  std::string error;
  bool operator==(const UnreadablePath&) const = default;
};

// A file a run stored incomplete, as its record names it: the sizes in its
// header and of what was stored of the file, and what happened.
struct IncompletePath {
  std::string path;
  int64_t recordedBytes = 0;
  int64_t readBytes = 0;
  std::string error;
  bool operator==(const IncompletePath&) const = default;
};

struct RunRecord {
  absl::Time start;
  absl::Time end;
  std::string trigger;  // "one-shot", "immediate", "run-now" or "daemon"
  std::string outcome;  // "done", "skipped", "busy", "failed" or "cancelled"
  // The stage a failed or cancelled run was in: "lock", "prepare", "archive", ...
  std::optional<std::string> failedStage;
  std::optional<std::string> error;        // a failed run's text, a skip's reason
  std::optional<std::string> archiveName;
  std::optional<int64_t> sourceBytes;   // content found by the size pass
  std::optional<int64_t> archiveBytes;  // the compressed archive
  std::optional<std::string> cosKey;
  std::optional<std::string> crc64;           // decimal, as COS confirmed it
  std::optional<std::string> retentionError;  // a done run whose clean-up failed
  // A done run: the entries it could not read, and the first of them.
  std::optional<int64_t> unreadableCount;
  std::vector<UnreadablePath> unreadable;
  // A done run: the files it stored incomplete, and the first of them.
  std::optional<int64_t> incompleteCount;
  std::vector<IncompletePath> incomplete;
  bool operator==(const RunRecord&) const = default;

  bool done() const { return outcome == "done"; }
};

// The record as written to its file: times in RFC 3339 with the local offset
// to the second, every field present (null where it has no value).
std::string encodeRunRecord(const RunRecord& record);

// A record read back. Unknown fields are ignored; a missing or mistyped
// field the record needs, or text that is not one JSON object, is an error.
Result<RunRecord> parseRunRecord(std::string_view text);

// Replaces last-run.json with `record`, and last-success.json too when the
// run is done; each file in one step (see writeFileAtomic), mode 0644.
Status writeRunRecords(const RunRecord& record);

// The record in a file; nothing when there is no file.
Result<std::optional<RunRecord>> readRunRecord(const std::string& path);

// What --status prints: {"last_run": ..., "last_success": ...}, each a
// record or null, and after them, for a run killed before it ended,
// "unfinished_run": {"started_at": ..., "pid": ..., "message": "上次备份未完成: ..."},
// and last "history": the runs it is handed, in their order
// (kStatusHistoryRuns of them from runs.jsonl).
inline constexpr size_t kStatusHistoryRuns = 30;
std::string encodeRecordPair(const std::optional<RunRecord>& lastRun,
                             const std::optional<RunRecord>& lastSuccess,
                             const std::optional<CurrentRun>& unfinished = std::nullopt,
                             const std::vector<RunRecord>& history = {});

// Whether the last success is recent enough for the alarm age
// `alertAfterHours` (0: the alarm is off, and any success counts).
bool successIsFresh(const std::optional<RunRecord>& lastSuccess, absl::Time now,
                    int64_t alertAfterHours);

}  // namespace ostrel
