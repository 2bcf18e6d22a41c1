// The run records: their JSON read back, refused when malformed, and
// replaced in one step so that a writer killed at any moment leaves a whole
// record behind.
#include "notify/run_record.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "notify/json.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::ScopedChdir;
using testing::TempDir;
using testing::writeTextFile;

// A finished run that ended at `end`, filled with values that are hard to encode: byte counts
// beyond 32 bits, names holding quotes and a newline, non-ASCII error text. failedStage and error
// stay unset, so the encoder has to write a null for the stage.
RunRecord doneRecord(absl::Time end) {
  RunRecord r;
  r.start = end - absl::Minutes(3);
  r.end = end;
  r.trigger = "daemon";
  r.outcome = "done";
  r.archiveName = "backup-20260101-020000.tar.zst";
  r.sourceBytes = 123456789012;
  r.archiveBytes = 4567;
  r.cosKey = "backup/backup-20260101-020000.tar.zst";
  // This is 2^64 - 1, which no signed 64-bit integer can hold; the checksum travels as a quoted
  // string and must come back digit for digit.
  r.crc64 = "18446744073709551615";
  // Larger than the two entries listed below: the count is stored separately and need not equal
  // the length of the list.
  r.unreadableCount = 3;
  r.unreadable = {{"src/b.txt", "打开文件失败: open src/b.txt: Permission denied"},
                  {"src/\"odd\" name\n", "lstat src/x: Input/output error"}};
  r.incompleteCount = 1;
  r.incomplete = {{"src/db", 9000000000, 12582912,
                   "内容不完整（已用零字节补齐）: read src/db: Input/output error"}};
  return r;
}

// Round trip: each record is encoded, parsed and compared as a whole, so a field dropped or
// altered on either side shows up as inequality. The two records complement each other, one with
// the archive fields set and one with the failure fields.
TEST(RunRecordTest, EncodesEveryFieldAndReadsBack) {
  const absl::Time end = absl::FromUnixSeconds(1767229380);  // 2026-01-01 01:03:00 UTC
  RunRecord failed;
  failed.start = end - absl::Seconds(5);
  failed.end = end;
  failed.trigger = "one-shot";
  failed.outcome = "failed";
  failed.failedStage = "upload";
  // The space after \x01 ends the hex escape; without it the e of "end" would be read as another
  // hex digit. Quote, backslash, newline, tab and a bare control character all need escaping in
  // JSON.
  failed.error = "上传失败: \"quoted\" \\ back\nslash\t\x01 end";
  for (const RunRecord& r : {doneRecord(end), failed}) {
    const std::string text = encodeRunRecord(r);
    auto back = parseRunRecord(text);
    ASSERT_TRUE(back) << back.error().message() << "\n" << text;
    EXPECT_EQ(*back, r) << text;
  }
  // Times carry the local offset; every field is present.
  setenv("TZ", "Asia/Shanghai", 1);
  // Makes the C library take up the new TZ. 01:03 UTC is 09:03 at +08:00, the text expected below.
  tzset();
  const std::string text = encodeRunRecord(doneRecord(end));
  EXPECT_NE(text.find("\"ended_at\": \"2026-01-01T09:03:00+08:00\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"failed_stage\": null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"crc64\": \"18446744073709551615\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"unreadable_count\": 3,\n  \"unreadable_files\": [\n    {\"path\": "
                      "\"src/b.txt\", \"error\": \"打开文件失败: open src/b.txt: Permission "
                      "denied\"},\n"),
            std::string::npos)
      << text;
}

TEST(RunRecordTest, RefusesMalformedText) {
  const std::string good = encodeRunRecord(doneRecord(absl::FromUnixSeconds(1767229380)));
  const size_t list = good.find("\"unreadable_files\": [");
  // Swaps the whole array for a string. The first ']' after the key closes the list because no
  // entry in doneRecord contains that character; adding one there would cut the text in the wrong
  // place.
  const std::string listAsText =
      good.substr(0, list) + "\"unreadable_files\": \"x\"" + good.substr(good.find(']', list) + 1);
  std::string sizeInWords = good;
  const std::string size = "\"recorded_bytes\": \"9000000000\"";
  // Guards the replace below: if the encoder's spelling of this field changed, find would return
  // npos and replace would throw instead of failing with a readable message.
  ASSERT_NE(good.find(size), std::string::npos) << good;
  sizeInWords.replace(good.find(size), size.size(), "\"recorded_bytes\": \"nine\"");
  struct Case {
    const char* name;
    std::string text;
  };
  // Cases built with good.substr(1) drop the record's opening brace and put an extra key in front,
  // so everything after that key is still a valid record and the extra value is what gets refused.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"array", "[]"},
      {"cut short", good.substr(0, good.size() / 2)},
      {"trailing text", good + "x"},
      {"nested object", R"({"started_at": {}})"},
      {"missing times", R"({"trigger": "daemon", "outcome": "done"})"},
      {"bad time",
       R"({"started_at": "yesterday", "ended_at": "2026-01-01T00:00:00Z", "trigger": "d", "outcome": "done"})"},
      {"number as text",
       R"({"started_at": "2026-01-01T00:00:00Z", "ended_at": "2026-01-01T00:00:00Z", "trigger": "d", "outcome": "done", "source_bytes": "12"})"},
      {"fraction", R"({"source_bytes": 1.5})"},
      {"overflow", R"({"source_bytes": 99999999999999999999})"},
      {"duplicate key", R"({"a": 1, "a": 2})"},
      {"lone surrogate", R"({"a": "\ud800"})"},
      {"raw control", "{\"a\": \"x\x01\"}"},
      {"invalid utf-8", "{\"a\": \"\xff\"}"},
      // Arrays hold only flat objects of strings.
      {"array of numbers", "{\"extra\": [1], " + good.substr(1)},
      {"array of arrays", "{\"extra\": [[]], " + good.substr(1)},
      {"number in an array's object", "{\"extra\": [{\"path\": 1}], " + good.substr(1)},
      {"object in an array's object", "{\"extra\": [{\"path\": {}}], " + good.substr(1)},
      {"duplicate key in an array's object",
       "{\"extra\": [{\"path\": \"a\", \"path\": \"b\"}], " + good.substr(1)},
      {"array not closed", "{\"extra\": [{}, " + good.substr(1)},
      {"list of the wrong type", listAsText},
      {"a size in words", sizeInWords},
  };
  // The same fields with arrays of the right shape are read.
  EXPECT_TRUE(parseRunRecord("{\"extra\": [{\"path\": \"a\"}, {}], " + good.substr(1)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseRunRecord(c.text));
  }
}

TEST(RunRecordTest, OnlyADoneRunReplacesTheLastSuccess) {
  TempDir dir;
  // writeRunRecords takes no directory, so the test moves into a temporary one before anything is
  // written.
  ScopedChdir in(dir.path());
  const absl::Time t = absl::FromUnixSeconds(1767229380);
  ASSERT_TRUE(writeRunRecords(doneRecord(t)));
  RunRecord busy;
  // An hour newer than the done run, so keeping the older record as the last success depends on
  // the outcome and not on the time.
  busy.start = busy.end = t + absl::Hours(1);
  busy.trigger = "immediate";
  busy.outcome = "busy";
  ASSERT_TRUE(writeRunRecords(busy));
  auto last = readRunRecord(kLastRunPath);
  auto success = readRunRecord(kLastSuccessPath);
  // Two layers are checked: the outer result says whether the reading worked, the inner optional
  // whether there was a record at all.
  ASSERT_TRUE(last && *last);
  ASSERT_TRUE(success && *success);
  EXPECT_EQ(**last, busy);
  EXPECT_EQ(**success, doneRecord(t));
  // No file is no record; a damaged one is an error.
  ASSERT_EQ(::unlink(kLastRunPath), 0);
  auto none = readRunRecord(kLastRunPath);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  writeTextFile(kLastRunPath, "{\"started_at\": ");
  EXPECT_FALSE(readRunRecord(kLastRunPath));
}

// A writer killed at any moment (a crash, a power cut between two runs)
// leaves one whole record: the file is replaced, never rewritten in place.
TEST(RunRecordTest, AWriterKilledMidWayLeavesAWholeRecord) {
  TempDir dir;
  ScopedChdir in(dir.path());
  const absl::Time t = absl::FromUnixSeconds(1767229380);
  // Written before the fork, so the parent finds a record even if it reads before the child's
  // first write.
  ASSERT_TRUE(writeRunRecords(doneRecord(t)));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Records with a long error text, one after the other, until killed.
    RunRecord r = doneRecord(t);
    r.outcome = "failed";
    // The loop has no exit, which keeps the child from ever returning into the test framework;
    // only the SIGKILL below ends it.
    for (int n = 0;; ++n) {
      // Lengths run from 200000 to 200999, so neighbouring records differ in size and a partly
      // replaced file would not parse as one record.
      r.error = std::string(200000 + n % 1000, 'x');
      (void)writeRunRecords(r);
    }
  }
  // Every reading while the child writes is a whole record.
  for (int i = 0; i < 300; ++i) {
    auto read = readRunRecord(kLastRunPath);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_TRUE(*read);
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Reaping the child first ensures that it can no longer change the file when the final reading
  // is made.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto read = readRunRecord(kLastRunPath);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(*read);
  // The last success was never touched by the failed runs.
  auto success = readRunRecord(kLastSuccessPath);
  ASSERT_TRUE(success && *success);
  EXPECT_EQ(**success, doneRecord(t));
}

// A success is fresh only while its age is strictly below the limit: 47 hours against 48 passes,
// exactly 48 does not. A limit of 0 switches the age check off, so 1000 hours is still fresh, but
// a missing success never is.
TEST(RunRecordTest, FreshnessAgainstTheAlarmAge) {
  const absl::Time now = absl::FromUnixSeconds(1767229380);
  struct Case {
    const char* name;
    std::optional<absl::Duration> age;  // of the last success; none: no record
    int64_t hours;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {"fresh", absl::Hours(47), 48, true},
      {"stale", absl::Hours(49), 48, false},
      {"at the age", absl::Hours(48), 48, false},
      {"missing", std::nullopt, 48, false},
      {"alarm off, old success", absl::Hours(1000), 0, true},
      {"alarm off, no success", std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RunRecord> success;
    if (c.age) success = doneRecord(now - *c.age);
    EXPECT_EQ(successIsFresh(success, now, c.hours), c.fresh);
  }
}

TEST(RunRecordTest, ThePairIsOneJsonObject) {
  const RunRecord done = doneRecord(absl::FromUnixSeconds(1767229380));
  // With no last run the key stays and its value is null; with no history passed the array is
  // written empty.
  const std::string text = encodeRecordPair(std::nullopt, done);
  EXPECT_TRUE(text.starts_with("{\n  \"last_run\": null,\n  \"last_success\": {\n    \"started_at\""))
      << text;
  EXPECT_TRUE(text.ends_with("\n  },\n  \"history\": []\n}")) << text;
  // The history's records one after the other, each indented as an array's
  // value.
  const std::string withHistory = encodeRecordPair(std::nullopt, done, std::nullopt, {done, done});
  std::string record = encodeRunRecord(done);
  // Indents the record's later lines by four spaces. Each newline becomes five characters, and
  // stepping five past it keeps the search from finding the same newline again and looping
  // forever. Newlines inside values are escaped, so only layout newlines match.
  for (size_t at = 0; (at = record.find('\n', at)) != std::string::npos; at += 5) {
    record.replace(at, 1, "\n    ");
  }
  // The loop above leaves a record's first line unindented, so the expected text supplies those
  // four spaces itself before each of the two records.
  EXPECT_TRUE(withHistory.ends_with("\n  \"history\": [\n    " + record + ",\n    " + record +
                                    "\n  ]\n}"))
      << withHistory;
}

}  // namespace
}  // namespace ostrel
