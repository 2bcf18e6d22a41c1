// deleteExpiredBackups against the COS test server over real HTTPS.

#include <algorithm>
#include <set>

#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "cloud/retention.h"
#include "cloud/retention_internal.h"
#include "core/clock.h"
#include "gmock/gmock.h"
#include "transfer/transfer_cos_fixture.h"

namespace ostrel {
namespace {

using testing::linesStartingWith;
using ::testing::StartsWith;

// The run's clock: 2025-03-31 10:00:00 UTC, keep 30 days: the cutoff is
// 2025-03-01 10:00:00 UTC.
const absl::Time kNow =
    absl::FromCivil(absl::CivilSecond(2025, 3, 31, 10, 0, 0), absl::UTCTimeZone());
// The line names only the day, but the comparison goes down to the second: an object stamped
// 2025-03-01 09:59:59 is deleted too, although its day is the one named here.
const char* const kDateLine = "[cleanup] 删除 2025-03-01 之前创建的备份文件";

// `dir` must bring its own trailing slash. With "backup/" and 2024-06-01 00:05:00 the key is
// "backup/backup-20240601-000500.tar.zst".
std::string backupKey(const std::string& dir, absl::CivilSecond t) {
  return absl::StrFormat("%sbackup-%04d%02d%02d-%02d%02d%02d.tar.zst", dir, t.year(), t.month(),
                         t.day(), t.hour(), t.minute(), t.second());
}

// The counts narrow from left to right: raw includes directory placeholders, files leaves them
// out, matched needs a backup name, toDelete also needs a readable time before the cutoff. deleted
// and failed then split toDelete.
std::string summary(int64_t raw, int64_t files, int64_t matched, int64_t toDelete, int64_t deleted,
                    int64_t failed) {
  return absl::StrFormat(
      "[cleanup] 列举总数 %d 个（有效对象 %d 个），其中匹配备份命名 %d 个，待删除 %d 个；实际删除 "
      "%d 个，失败 %d 个",
      raw, files, matched, toDelete, deleted, failed);
}

// Keys deleted according to the "已删除: " lines.
std::set<std::string> deletedByLog(const std::vector<std::string>& lines) {
  // A set would hide a key logged twice, so the paging test also checks the total number of lines.
  std::set<std::string> keys;
  const std::string mark = "[cleanup] 已删除: ";
  for (const auto& l : linesStartingWith(lines, mark)) keys.insert(l.substr(mark.size()));
  return keys;
}

class RetentionTest : public TransferCosTest {
 protected:
  // Calls the internal entry, which takes the clock and zone as options, so the cutoff stays the
  // same whenever the tests run.
  Status run(const std::string& prefix, int64_t keepDays, int workers = 5) {
    return retention_internal::deleteExpiredBackups(
        *client_, prefix, keepDays, {.now = kNow, .zone = absl::UTCTimeZone(), .workers = workers});
  }

  // `count` expired backups directly under backup/, a minute apart.
  std::vector<std::string> expiredKeys(int count, const std::string& dir = "backup/") {
    std::vector<std::string> keys;
    // CivilSecond carries minutes past 59 into hours and days: i = 2099 becomes 2024-06-02 10:59.
    // The keys are therefore distinct and already in sorted order, which the tests that reason
    // about pages rely on.
    for (int i = 0; i < count; ++i)
      keys.push_back(backupKey(dir, absl::CivilSecond(2024, 6, 1, 0, i, 0)));
    return keys;
  }
};

TEST_F(RetentionTest, NoKeepDaysOnlySaysSo) {
  // Zero and negative both mean that nothing is cleaned up. The check comes before any listing, so
  // the server must see no GET and no DELETE, and each of the two calls logs just its one line.
  for (int64_t days : {0, -1}) {
    SCOPED_TRACE(days);
    ASSERT_TRUE(deleteExpiredBackups(*client_, cos_.bucket(), "backup/", days).has_value());
  }
  EXPECT_EQ(logged(), std::vector<std::string>(2, "[info] 保留天数为 0 或负数，跳过过期文件清理"));
  EXPECT_TRUE(cos_.requests("GET").empty());
  EXPECT_TRUE(cos_.requests("DELETE").empty());
}

// Each group of keys stands for one way an object can be treated, and the expected counts are
// built from the group sizes. A key added to a group must really belong there, or the sums below
// no longer hold.
TEST_F(RetentionTest, ManyPagesDeleteExactlyTheExpiredBackups) {
  std::vector<std::string> expired = expiredKeys(2100);
  std::vector<std::string> kept;
  for (int i = 0; i < 450; ++i)
    kept.push_back(backupKey("backup/", absl::CivilSecond(2025, 3, 15, 0, i, 0)));
  kept.push_back("backup/backup-20250316-000000.tar.zst.age");
  // Deleted as well: a second before the cutoff, and under deeper paths.
  std::vector<std::string> alsoExpired = {
      "backup/backup-20250301-095959.tar.zst",
      "backup/old/backup-20240101-000000.tar.zst",
      "backup/old/deeper/backup-20231231-235959.tar.zst",
      "backup/backup-20240101-000000.tar.zst.age",  // encrypted
  };
  // Keys ending in a slash are listed but are not files: they count in raw only and must survive.
  std::vector<std::string> placeholders = {"backup/", "backup/old/", "backup/old/deeper/"};
  // These count as files but do not match the backup naming, because the ending is neither
  // .tar.zst nor .tar.zst.age.
  std::vector<std::string> otherFiles = {
      "backup/backup-20240101-000000.tar.gz", "backup/backup-20240101-000000.tar.zst.bak",
      "backup/notes.txt", "backup/old/backup-20240101-000000.zst",
      "backup/backup-20240101-000000.tar.zst.age.bak", "backup/backup-20240101-000000.age"};
  // The name matches, yet nothing is deleted: the cutoff itself is kept because only strictly
  // older backups expire, and the other four have no readable time. 20240230, for instance, is no
  // calendar day.
  std::vector<std::string> matchedNotQueued = {
      "backup/backup-20250301-100000.tar.zst",  // equal to the cutoff
      "backup/backup-latest.tar.zst", "backup/backup-2025-01-01.tar.zst",
      "backup/backup-20240101-000000-x.tar.zst", "backup/backup-20240230-000000.tar.zst"};
  // Not listed at all under "backup/". The second one begins with "backup" but lacks the slash, so
  // it would appear if the prefix were shortened.
  std::vector<std::string> outside = {"other/backup-20240101-000000.tar.zst",
                                      "backupbackup-20240101-000000.tar.zst",
                                      "backup-20240101-000000.tar.zst"};
  std::vector<std::string> all;
  for (const auto* group :
       {&expired, &kept, &alsoExpired, &placeholders, &otherFiles, &matchedNotQueued, &outside}) {
    all.insert(all.end(), group->begin(), group->end());
  }
  cos_.seedKeys(all);

  ASSERT_TRUE(run("backup/", 30).has_value());

  // With the groups above, all holds 2572 keys: raw is 2572 - 3 = 2569, files 2566, toDelete 2100
  // + 4 = 2104, and matched 2104 + 451 + 5 = 2560. The 6 files left over are otherFiles.
  const int64_t raw = static_cast<int64_t>(all.size() - outside.size());
  const int64_t files = raw - static_cast<int64_t>(placeholders.size());
  const int64_t toDelete = static_cast<int64_t>(expired.size() + alsoExpired.size());
  const int64_t matched = toDelete + static_cast<int64_t>(kept.size() + matchedNotQueued.size());
  // Guards the test itself: with fewer keys the listing might fit into two pages and the paging
  // would go untested.
  ASSERT_GE(raw, 2500);

  auto lines = logged();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[cleanup] 开始清理过期备份文件...");
  EXPECT_EQ(lines[1], kDateLine);
  EXPECT_EQ(lines.back(), summary(raw, files, matched, toDelete, toDelete, 0));
  // One line per deletion, plus the opening line, the date line and the summary.
  EXPECT_EQ(lines.size(), static_cast<size_t>(3 + toDelete));

  std::set<std::string> wantDeleted(expired.begin(), expired.end());
  wantDeleted.insert(alsoExpired.begin(), alsoExpired.end());
  EXPECT_EQ(deletedByLog(lines), wantDeleted);
  std::vector<std::string> wantLeft;
  for (const auto& k : all) {
    if (!wantDeleted.count(k)) wantLeft.push_back(k);
  }
  std::sort(wantLeft.begin(), wantLeft.end());
  EXPECT_EQ(cos_.keys(), wantLeft);

  // Pages of at most 1000 keys, each request naming the prefix.
  auto gets = cos_.requests("GET");
  // 2569 keys make pages of 1000, 1000 and 569. Deleting runs alongside or after the listing
  // without costing extra requests.
  ASSERT_EQ(gets.size(), 3u);
  for (const auto& g : gets) {
    EXPECT_THAT(g.query, ::testing::HasSubstr("prefix=backup%2F"));
    EXPECT_THAT(g.query, ::testing::HasSubstr("max-keys=1000"));
  }
  // The first request starts at the beginning, so it has no marker to send.
  EXPECT_EQ(gets[0].query.find("marker="), std::string::npos);
  EXPECT_EQ(cos_.requests("DELETE").size(), static_cast<size_t>(toDelete));
}

// When a truncated page names no next marker, the listing has to use the last key it received.
// 2301 keys still take exactly three requests, so no page is fetched twice or skipped.
TEST_F(RetentionTest, TruncatedPagesWithoutNextMarkerGoOnFromTheLastKey) {
  cos_.omitNextMarker();
  std::vector<std::string> keys = expiredKeys(2300);
  // Sorts after the expired keys and so comes last on the third page; the summary counts it only
  // if the listing got that far.
  keys.push_back("backup/backup-20250330-000000.tar.zst");
  cos_.seedKeys(keys);
  ASSERT_TRUE(run("backup/", 30).has_value());
  EXPECT_EQ(logged().back(), summary(2301, 2301, 2301, 2300, 2300, 0));
  EXPECT_EQ(cos_.keys(), std::vector<std::string>{"backup/backup-20250330-000000.tar.zst"});
  EXPECT_EQ(cos_.requests("GET").size(), 3u);
}

TEST_F(RetentionTest, FailedDeletionsAreCountedAndLogged) {
  std::vector<std::string> keys = expiredKeys(20);
  cos_.seedKeys(keys);
  // Three DELETE requests fail, but the run as a whole still succeeds: failures show only in the
  // log and the summary, as 17 deleted and 3 failed. Which keys are hit depends on how the workers
  // interleave, so the test learns them from what is left on the server.
  cos_.failNext("DELETE", 3);
  ASSERT_TRUE(run("backup/", 30).has_value());

  auto lines = logged();
  EXPECT_EQ(lines.back(), summary(20, 20, 20, 20, 17, 3));
  auto errors = linesStartingWith(lines, "[error] 删除 COS 对象失败: ");
  ASSERT_EQ(errors.size(), 3u);
  std::set<std::string> left;
  for (const auto& k : cos_.keys()) left.insert(k);
  EXPECT_EQ(left.size(), 3u);
  for (const auto& e : errors) {
    // "[error] 删除 COS 对象失败: <key>: <error>", the key one of those left.
    std::string rest = e.substr(std::string("[error] 删除 COS 对象失败: ").size());
    // Backup keys contain no ": ", so the first one ends the key.
    std::string key = rest.substr(0, rest.find(": "));
    EXPECT_TRUE(left.count(key)) << e;
    EXPECT_THAT(rest.substr(key.size()), StartsWith(": "));
    // More than the key and the two separator characters: the error text must not be empty.
    EXPECT_GT(rest.size(), key.size() + 2) << e;
  }
  EXPECT_EQ(deletedByLog(lines).size(), 17u);
}

TEST_F(RetentionTest, ListingFailureOnPageTwoStillDeletesWhatWasQueued) {
  std::vector<std::string> keys = expiredKeys(1300);
  cos_.seedKeys(keys);
  // Page one delivers 1000 of the 1300 keys before the listing breaks off. The run must finish
  // those deletions before it returns the listing error, and must leave out the summary, whose
  // totals would be incomplete.
  cos_.failListingPage(2);
  auto result = run("backup/", 30);
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().message(), "列举 COS 对象失败: " + result.error().cause()->message());

  auto lines = logged();
  EXPECT_TRUE(linesStartingWith(lines, "[cleanup] 列举总数").empty());
  // The whole first page was queued and carried out; the rest is untouched.
  std::set<std::string> firstPage(keys.begin(), keys.begin() + 1000);
  // Seeding order equals listing order here, so the first 1000 elements are the first page.
  EXPECT_EQ(deletedByLog(lines), firstPage);
  EXPECT_EQ(cos_.keys(), std::vector<std::string>(keys.begin() + 1000, keys.end()));
}

// Without a slash the prefix does list both keys, hence raw and files of 2. Matching looks at the
// name after the last slash, and "backupbackup-..." does not begin with "backup-", so none is
// matched.
TEST_F(RetentionTest, PrefixWithoutSlashNeverMatchesTheGluedNames) {
  cos_.seedKeys({"backupbackup-20240101-000000.tar.zst", "backupbackup-20240102-000000.tar.zst"});
  ASSERT_TRUE(run("backup", 30).has_value());
  EXPECT_EQ(logged().back(), summary(2, 2, 0, 0, 0, 0));
  EXPECT_EQ(cos_.keys().size(), 2u);
}

TEST_F(RetentionTest, EmptyPrefixCoversTheWholeBucket) {
  cos_.seedKeys(
      {"backup-20240101-000000.tar.zst", "a/b/backup-20240101-000000.tar.zst", "keep.txt"});
  // No prefix means no filter: all 3 keys are listed, and the 2 backups match at any depth.
  ASSERT_TRUE(run("", 30).has_value());
  EXPECT_EQ(logged().back(), summary(3, 3, 2, 2, 2, 0));
  EXPECT_EQ(cos_.keys(), std::vector<std::string>{"keep.txt"});
}

TEST_F(RetentionTest, RealClockAndLocalZone) {
  // Through the public entry: the cutoff is today's wall clock 30 days back.
  const absl::CivilSecond now = absl::ToCivilSecond(currentTime(), localZone());
  const absl::CivilDay cutoffDay = absl::CivilDay(now) - 30;
  // 40 and 20 days lie ten days either side of the cutoff. That margin outweighs the time of day
  // and the zone offset, since names are read as UTC while the cutoff follows the local zone.
  const std::string old = backupKey("backup/", absl::CivilSecond(absl::CivilDay(now) - 40));
  const std::string fresh = backupKey("backup/", absl::CivilSecond(absl::CivilDay(now) - 20));
  cos_.seedKeys({old, fresh});
  ASSERT_TRUE(deleteExpiredBackups(*client_, cos_.bucket(), "backup/", 30).has_value());
  auto lines = logged();
  // With a single deletion the order of the lines is fixed, so each can be checked by index.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], absl::StrFormat("[cleanup] 删除 %04d-%02d-%02d 之前创建的备份文件",
                                      cutoffDay.year(), cutoffDay.month(), cutoffDay.day()));
  EXPECT_EQ(lines[2], "[cleanup] 已删除: " + old);
  EXPECT_EQ(lines[3], summary(2, 2, 2, 1, 1, 0));
  EXPECT_EQ(cos_.keys(), std::vector<std::string>{fresh});
}

TEST_F(RetentionTest, KeysWithControlCharactersAreDeletedAsThemselves) {
  // Listed without url-encoding, XML would turn the carriage return into a
  // line feed, and the DELETE would hit the other key.
  const std::string withCr = backupKey("backup/a\rb/", absl::CivilSecond(2024, 6, 1, 0, 0, 0));
  // Differs from withCr in one character only, so a CR turned into LF would delete this key twice
  // and leave the other behind.
  const std::string withLf = backupKey("backup/a\nb/", absl::CivilSecond(2024, 6, 1, 0, 0, 0));
  const std::string withEsc = backupKey("backup/\x1b[2J/", absl::CivilSecond(2024, 6, 1, 0, 0, 0));
  cos_.seedKeys({withCr, withLf, withEsc});
  ASSERT_TRUE(run("backup/", 30).has_value());
  EXPECT_TRUE(cos_.keys().empty());

  // The log names each key on one line of its own, its control characters
  // written out.
  for (const std::string& line : logged()) {
    // A line feed is not searched for, since the log is already split at line feeds; the exact
    // comparison below covers it.
    EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
  }
  // The doubled backslashes are literal: the log shows a backslash and a letter or hex code where
  // the key has one control byte.
  EXPECT_EQ(deletedByLog(logged()),
            (std::set<std::string>{"backup/a\\rb/backup-20240601-000000.tar.zst",
                                   "backup/a\\nb/backup-20240601-000000.tar.zst",
                                   "backup/\\x1b[2J/backup-20240601-000000.tar.zst"}));
}

}  // namespace
}  // namespace ostrel
