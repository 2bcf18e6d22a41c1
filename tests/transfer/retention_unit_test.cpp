/*
 * Checks the pieces that a retention run is built from, without a server: recognising backup names
 * and reading their time, computing the cutoff, and the bounded queue. The name and cutoff tests
 * walk through tables and compare times as UTC text, so a failure shows a readable date. The queue
 * tests use real threads and short sleeps, and join each thread before the queue goes out of
 * scope.
 */
#include <atomic>
#include <string>
#include <thread>

#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "cloud/retention.h"
#include "cloud/retention_internal.h"
#include "gtest/gtest.h"
#include "util/bounded_queue.h"

namespace ostrel {
namespace {

// Recognising a name and reading its time are separate questions. A name with the right start and
// ending is a backup even if its middle is no valid time, as with "backup-latest.tar.zst"; such an
// object counts as matched but has no age to judge.
TEST(BackupNames, RecognisedAndRead) {
  struct Case {
    const char* key;
    bool isBackup;
    const char* time;  // UTC "YYYY-MM-DD HH:MM:SS", nullptr: not readable
  } cases[] = {
      {"backup/backup-20250101-020000.tar.zst", true, "2025-01-01 02:00:00"},
      {"backup-20250101-020000.tar.zst", true, "2025-01-01 02:00:00"},
      {"backup/old/deeper/backup-20241231-235959.tar.zst", true, "2024-12-31 23:59:59"},
      {"backup-20240229-000000.tar.zst", true, "2024-02-29 00:00:00"},
      {"backup-00010101-000000.tar.zst", true, "0001-01-01 00:00:00"},
      {"backup-20230229-000000.tar.zst", true, nullptr},  // no 29 February
      {"backup-20250431-000000.tar.zst", true, nullptr},
      {"backup-20251301-000000.tar.zst", true, nullptr},
      {"backup-20250001-000000.tar.zst", true, nullptr},
      {"backup-20250100-000000.tar.zst", true, nullptr},
      {"backup-20250101-240000.tar.zst", true, nullptr},
      {"backup-20250101-006000.tar.zst", true, nullptr},
      {"backup-20250101-000060.tar.zst", true, nullptr},
      {"backup-2025010-1020000.tar.zst", true, nullptr},
      {"backup-+2025101-020000.tar.zst", true, nullptr},
      {"backup-2025 101-020000.tar.zst", true, nullptr},
      {"backup-20250101-020000-x.tar.zst", true, nullptr},
      {"backup-20250101_020000.tar.zst", true, nullptr},
      {"backup-2025-01-01.tar.zst", true, nullptr},
      {"backup-latest.tar.zst", true, nullptr},
      {"backup-.tar.zst", true, nullptr},
      {"backup-20250101-020000.tar.gz", false, nullptr},
      {"backup-20250101-020000.tar.zst.bak", false, nullptr},
      {"backup/backup-20250101-020000.tar.zst.age", true, "2025-01-01 02:00:00"},
      {"backup-20250431-000000.tar.zst.age", true, nullptr},
      {"backup-20250101-020000.tar.zst.age.bak", false, nullptr},
      {"backup-20250101-020000.tar.age", false, nullptr},
      {"backup-20250101-020000.age", false, nullptr},
      {"backup-20250101-020000.tar.zst.age/", false, nullptr},
      {"backupbackup-20250101-020000.tar.zst", false, nullptr},
      {"Backup-20250101-020000.tar.zst", false, nullptr},
      {"backup-20250101-020000.tar.zst/", false, nullptr},
      {"backup-20250101-020000.tar.zst/x", false, nullptr},
      {"x/backup-20250101-020000.tar.zst/backup-20250102-020000.tar.zst", true,
       "2025-01-02 02:00:00"},
      {"", false, nullptr},
      {"backup/", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(isBackupObject(c.key), c.isBackup);
    // The expected value is derived, not listed: ".age" alone is not enough.
    // "backup-20250101-020000.tar.age" ends that way but is no backup, so it must not count as
    // encrypted either.
    EXPECT_EQ(isEncryptedBackupObject(c.key), c.isBackup && std::string_view(c.key).ends_with(".age"));
    // Also run for names that are not backups; in this table none of those may yield a time.
    auto [t, ok] = parseBackupTime(c.key);
    EXPECT_EQ(ok, c.time != nullptr);
    // t means something only when ok is true; a mismatch was already reported above.
    if (c.time != nullptr && ok) {
      absl::CivilSecond cs = absl::ToCivilSecond(t, absl::UTCTimeZone());
      EXPECT_EQ(absl::StrFormat("%04d-%02d-%02d %02d:%02d:%02d", cs.year(), cs.month(), cs.day(),
                                cs.hour(), cs.minute(), cs.second()),
                c.time);
    }
  }
}

TEST(BackupNames, TimeReadWithoutTheNameParts) {
  // The reading strips the name parts when present; the bare digits read too.
  auto [t, ok] = parseBackupTime("20250101-020000");
  ASSERT_TRUE(ok);
  EXPECT_EQ(t, absl::FromCivil(absl::CivilSecond(2025, 1, 1, 2, 0, 0), absl::UTCTimeZone()));
}

absl::TimeZone zone(const char* name) {
  absl::TimeZone z;
  EXPECT_TRUE(absl::LoadTimeZone(name, &z)) << name;
  return z;
}

// The days are subtracted on the local calendar and the result is then turned into an instant,
// rather than subtracting 24 hours per day. In Shanghai, 31 March 10:00 less 30 days is 1 March
// 10:00 local time, which is 02:00 UTC.
TEST(RetentionCutoff, CalendarDaysInTheLocalZone) {
  struct Case {
    const char* zone;
    absl::CivilSecond now;
    int64_t keepDays;
    const char* want;  // the cutoff as UTC "YYYY-MM-DD HH:MM:SS"
  } cases[] = {
      {"Asia/Shanghai", absl::CivilSecond(2025, 3, 31, 10, 0, 0), 30, "2025-03-01 02:00:00"},
      {"UTC", absl::CivilSecond(2025, 3, 31, 10, 0, 0), 30, "2025-03-01 10:00:00"},
      {"UTC", absl::CivilSecond(2025, 3, 31, 10, 0, 0), 31, "2025-02-28 10:00:00"},
      {"UTC", absl::CivilSecond(2024, 3, 30, 0, 0, 0), 30, "2024-02-29 00:00:00"},
      {"UTC", absl::CivilSecond(2025, 1, 1, 0, 0, 1), 1, "2024-12-31 00:00:01"},
      {"UTC", absl::CivilSecond(2025, 1, 1, 0, 0, 0), 365, "2024-01-02 00:00:00"},
      // Across the spring change the wall clock stays: 23 hours back.
      {"America/New_York", absl::CivilSecond(2025, 3, 10, 12, 0, 0), 1, "2025-03-09 16:00:00"},
      // 02:30 on 9 March 2025 does not exist there: the earlier reading (EDT).
      {"America/New_York", absl::CivilSecond(2025, 3, 10, 2, 30, 0), 1, "2025-03-09 06:30:00"},
      // 01:30 on 2 November 2025 exists twice: the earlier one (EDT).
      {"America/New_York", absl::CivilSecond(2025, 11, 3, 1, 30, 0), 1, "2025-11-02 05:30:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + absl::FormatCivilTime(c.now));
    absl::TimeZone z = zone(c.zone);
    // The table gives wall-clock times, so each is first read in its own zone; the same 10:00 is a
    // different instant in Shanghai and in UTC.
    absl::Time now = absl::FromCivil(c.now, z);
    absl::Time cutoff = retention_internal::retentionCutoff(now, z, c.keepDays);
    EXPECT_EQ(absl::FormatTime("%Y-%m-%d %H:%M:%S", cutoff, absl::UTCTimeZone()), c.want);
  }
}

// Day counts far beyond the calendar's useful range must not wrap round into a later date, which
// would make recent backups look expired. A cutoff before 1970 shows that the result stayed in the
// past.
TEST(RetentionCutoff, HugeKeepDaysDoesNotBreak) {
  absl::Time now = absl::FromUnixSeconds(1743415200);
  for (int64_t days : {int64_t{100000000}, int64_t{1} << 40, INT64_MAX}) {
    SCOPED_TRACE(days);
    absl::Time cutoff = retention_internal::retentionCutoff(now, absl::UTCTimeZone(), days);
    EXPECT_LT(cutoff, absl::FromUnixSeconds(0));
  }
}

TEST(BoundedQueue, BlocksWhenFullAndDrainsAfterClose) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.push(1));
  ASSERT_TRUE(q.push(2));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    q.push(3);
    pushed = true;
  });
  // Time for the producer to reach the full queue. If it is slower than this, the check below
  // still passes, so the sleep cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pushed.load());  // waits while full
  // Taking 1 frees a slot and lets the blocked push of 3 finish.
  EXPECT_EQ(q.pop(), 1);
  // Must come before close(), because a closed queue refuses pushes and 3 might never get in.
  producer.join();
  EXPECT_TRUE(pushed.load());
  q.close();
  EXPECT_FALSE(q.push(4));
  EXPECT_EQ(q.pop(), 2);  // what was queued still comes out, in order
  EXPECT_EQ(q.pop(), 3);
  // Empty and closed: pop returns nullopt instead of waiting, which tells a consumer to stop.
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(BoundedQueue, CloseWakesWaitingConsumers) {
  BoundedQueue<int> q(4);
  std::thread consumer([&] { EXPECT_EQ(q.pop(), std::nullopt); });
  // Lets the consumer block in pop() first. If close() wins the race, pop() still returns nullopt,
  // so the test holds either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.close();
  consumer.join();
}

}  // namespace
}  // namespace ostrel
