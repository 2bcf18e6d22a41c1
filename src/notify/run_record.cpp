/*
 * Turns a RunRecord into JSON text and back, and keeps the files that hold it. encodeRunRecord
 * writes the field names that parseRunRecord looks up, so a field renamed or added in one needs
 * the same change in the other. FieldReader stands between the parsed object and the record, and
 * the first field it refuses ends the parse. The record files and the status output are all built
 * from encodeRunRecord's text.
 */
#include "notify/run_record.h"

#include <sys/stat.h>

#include <cerrno>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "core/clock.h"
#include "core/fs.h"
#include "notify/json.h"

namespace ostrel {
namespace {

// %S writes whole seconds and %Ez the offset with its colon, as in 08:30:00+08:00.
constexpr const char* kTimeFormat = "%Y-%m-%dT%H:%M:%S%Ez";

std::string rfc3339(absl::Time t) { return absl::FormatTime(kTimeFormat, t, localZone()); }

// Reads the fields of one object; a field of the wrong kind is an error.
class FieldReader {
 public:
  explicit FieldReader(const JsonObject& object) : object_(object) {}

  Result<std::optional<std::string>> text(std::string_view key) const {
    auto it = object_.find(key);
    // Null counts as absent, because the encoder writes null for a value the record does not have.
    if (it == object_.end() || std::holds_alternative<std::monostate>(it->second)) {
      return std::optional<std::string>();
    }
    if (const auto* s = std::get_if<std::string>(&it->second)) return std::optional(*s);
    return std::unexpected(Error(absl::StrFormat("字段 %s 应为字符串", key)));
  }
  Result<std::optional<int64_t>> number(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end() || std::holds_alternative<std::monostate>(it->second)) {
      return std::optional<int64_t>();
    }
    if (const auto* n = std::get_if<int64_t>(&it->second)) return std::optional(*n);
    return std::unexpected(Error(absl::StrFormat("字段 %s 应为整数", key)));
  }
  // An array of objects; none when absent or null.
  Result<JsonRows> rows(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end() || std::holds_alternative<std::monostate>(it->second)) {
      return JsonRows();
    }
    if (const auto* r = std::get_if<JsonRows>(&it->second)) return *r;
    return std::unexpected(Error(absl::StrFormat("字段 %s 应为数组", key)));
  }
  // Null is missing here too, but an empty string is a value and passes.
  Result<std::string> requiredText(std::string_view key) const {
    std::optional<std::string> v = OSTREL_TRY(text(key));
    if (!v) return std::unexpected(Error(absl::StrFormat("缺少字段 %s", key)));
    return std::move(*v);
  }
  Result<absl::Time> time(std::string_view key) const {
    const std::string v = OSTREL_TRY(requiredText(key));
    absl::Time t;
    std::string err;
    // A time must also survive being written again (no year out of range),
    // as whole seconds.
    absl::Time again;
    // ParseTime also accepts words for the infinite times, which are no moment a run could have.
    if (!absl::ParseTime(absl::RFC3339_full, v, &t, &err) || t == absl::InfiniteFuture() ||
        t == absl::InfinitePast()) {
      return std::unexpected(Error(absl::StrFormat("字段 %s 不是 RFC 3339 时间", key)));
    }
    // Fractions are dropped before the comparison below: 08:30:00.75 becomes 08:30:00, which is
    // what the encoder would write.
    t = absl::FromUnixSeconds(absl::ToUnixSeconds(t));
    // The trial run through rfc3339 uses the local zone. An offset with odd seconds, which %Ez
    // cuts to minutes, would read back as another instant, so such a time is refused.
    if (!absl::ParseTime(absl::RFC3339_full, rfc3339(t), &again, &err) || again != t) {
      return std::unexpected(Error(absl::StrFormat("字段 %s 不是 RFC 3339 时间", key)));
    }
    return t;
  }

 private:
  // Only a reference: the object must outlive the reader.
  const JsonObject& object_;
};

// An array row's field; "" when it has none.
std::string rowField(const JsonRow& row, std::string_view key) {
  // The first match wins when a row repeats a key.
  for (const auto& [k, v] : row) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace

std::string encodeRunRecord(const RunRecord& r) {
  JsonRows unreadable;
  for (const UnreadablePath& u : r.unreadable) {
    unreadable.push_back({{"path", u.path}, {"error", u.error}});
  }
  JsonRows incomplete;
  for (const IncompletePath& e : r.incomplete) {
    // Row values are text, so sizes go in as decimal strings, 1024 as "1024"; parseRunRecord turns
    // them back into numbers.
    incomplete.push_back({{"path", e.path},
                          {"recorded_bytes", std::to_string(e.recordedBytes)},
                          {"read_bytes", std::to_string(e.readBytes)},
                          {"error", e.error}});
  }
  JsonWriter w;
  // field() takes the values each record has; text() and number() take the optional ones. The
  // counts are written apart from the rows, which may list fewer entries.
  w.field("started_at", rfc3339(r.start))
      .field("ended_at", rfc3339(r.end))
      .field("trigger", r.trigger)
      .field("outcome", r.outcome)
      .text("failed_stage", r.failedStage)
      .text("error", r.error)
      .text("archive", r.archiveName)
      .number("source_bytes", r.sourceBytes)
      .number("archive_bytes", r.archiveBytes)
      .text("cos_key", r.cosKey)
      .text("crc64", r.crc64)
      .text("retention_error", r.retentionError)
      .number("unreadable_count", r.unreadableCount)
      .rows("unreadable_files", unreadable)
      .number("incomplete_count", r.incompleteCount)
      .rows("incomplete_files", incomplete);
  return w.str();
}

Result<RunRecord> parseRunRecord(std::string_view text) {
  const JsonObject object = OSTREL_TRY(parseJsonObject(text));
  const FieldReader f(object);
  RunRecord r;
  r.start = OSTREL_TRY(f.time("started_at"));
  r.end = OSTREL_TRY(f.time("ended_at"));
  r.trigger = OSTREL_TRY(f.requiredText("trigger"));
  r.outcome = OSTREL_TRY(f.requiredText("outcome"));
  r.failedStage = OSTREL_TRY(f.text("failed_stage"));
  r.error = OSTREL_TRY(f.text("error"));
  r.archiveName = OSTREL_TRY(f.text("archive"));
  r.sourceBytes = OSTREL_TRY(f.number("source_bytes"));
  r.archiveBytes = OSTREL_TRY(f.number("archive_bytes"));
  r.cosKey = OSTREL_TRY(f.text("cos_key"));
  r.crc64 = OSTREL_TRY(f.text("crc64"));
  r.retentionError = OSTREL_TRY(f.text("retention_error"));
  r.unreadableCount = OSTREL_TRY(f.number("unreadable_count"));
  for (const JsonRow& row : OSTREL_TRY(f.rows("unreadable_files"))) {
    r.unreadable.push_back({rowField(row, "path"), rowField(row, "error")});
  }
  r.incompleteCount = OSTREL_TRY(f.number("incomplete_count"));
  for (const JsonRow& row : OSTREL_TRY(f.rows("incomplete_files"))) {
    IncompletePath e{rowField(row, "path"), 0, 0, rowField(row, "error")};
    // A row without a size gives "", which SimpleAtoi refuses, so one bad size fails the whole
    // record. A missing path or error just stays empty.
    if (!absl::SimpleAtoi(rowField(row, "recorded_bytes"), &e.recordedBytes) ||
        !absl::SimpleAtoi(rowField(row, "read_bytes"), &e.readBytes)) {
      return std::unexpected(Error("字段 incomplete_files 的大小应为整数"));
    }
    r.incomplete.push_back(std::move(e));
  }
  return r;
}

Status writeRunRecords(const RunRecord& record) {
  // Encoded once, so after a done run both files hold the same bytes.
  const std::string text = encodeRunRecord(record) + "\n";
  OSTREL_TRY(makeDirs(kLogsDir, 0755));
  OSTREL_TRY(writeFileAtomic(kLastRunPath, text, 0644));
  // Comes second: if last-run.json cannot be written, last-success.json keeps its old record; if
  // this write fails, last-run.json is already the new one.
  if (record.done()) OSTREL_TRY(writeFileAtomic(kLastSuccessPath, text, 0644));
  return ok();
}

Result<std::optional<RunRecord>> readRunRecord(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link is not taken for a missing file. It goes on to
  // readFile, as does a path lstat fails on for another reason, and the failure is reported there.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<RunRecord>();
  auto text = readFile(path, kMaxJsonBytes + 1);
  if (!text) {
    return std::unexpected(Error::wrap("读取 " + path + " 失败: %w", text.error()));
  }
  auto record = parseRunRecord(*text);
  if (!record) return std::unexpected(Error::wrap("读取 " + path + " 失败: %w", record.error()));
  return std::optional(std::move(*record));
}

std::string encodeRecordPair(const std::optional<RunRecord>& lastRun,
                             const std::optional<RunRecord>& lastSuccess,
                             const std::optional<CurrentRun>& unfinished,
                             const std::vector<RunRecord>& history) {
  JsonWriter w;
  w.raw("last_run", lastRun ? encodeRunRecord(*lastRun) : "null");
  w.raw("last_success", lastSuccess ? encodeRunRecord(*lastSuccess) : "null");
  // Without an unfinished run the key is left out altogether, unlike the two records above, which
  // become null.
  if (unfinished) {
    JsonWriter run;
    run.field("started_at", rfc3339(unfinished->start))
        .number("pid", unfinished->pid)
        .field("message", unfinishedRunText(*unfinished));
    w.raw("unfinished_run", run.str());
  }
  // One record after the other, each indented as a value of the array.
  std::string runs = history.empty() ? "[]" : "[";
  for (size_t i = 0; i < history.size(); ++i) {
    runs += i == 0 ? "\n  " : ",\n  ";
    // Two more spaces after each line feed shift the record one level in. Strings hold their line
    // feeds escaped, so only layout changes, never a value.
    for (char c : encodeRunRecord(history[i])) {
      runs += c;
      if (c == '\n') runs += "  ";
    }
  }
  // An empty history is already closed as "[]".
  if (!history.empty()) runs += "\n]";
  w.raw("history", runs);
  return w.str();
}

bool successIsFresh(const std::optional<RunRecord>& lastSuccess, absl::Time now,
                    int64_t alertAfterHours) {
  // Comes before the alarm check: with no success at all the answer is false even when the alarm
  // is off.
  if (!lastSuccess) return false;
  if (alertAfterHours <= 0) return true;
  // Age counts from the end of the run, and the limit itself is too old: with 24 hours, 23:59 is
  // fresh and 24:00 is not. An end later than `now` gives a negative age and counts as fresh.
  return now - lastSuccess->end < absl::Hours(alertAfterHours);
}

}  // namespace ostrel
