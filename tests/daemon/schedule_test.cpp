/*
 * Pins down when a schedule next fires, given the current instant and a local zone. Instants are
 * built from wall-clock times by a helper that insists they are unambiguous, so times inside a
 * clock change are written in UTC instead. A table drives calculateNextRunTime through ordinary
 * days, clock changes and out-of-range hours and minutes. The later tests cover the returned zone,
 * the fallback when a zone does not load, extreme values, and how runTimeFromDay counts days. The
 * local zone is passed as an argument, so the expectations do not lean on the host's setting.
 */
#include "daemon/schedule.h"

#include <cstdint>
#include <limits>
#include <string>

#include "absl/time/civil_time.h"
#include "gtest/gtest.h"
#include "logged_lines.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::ScopedChdir;
using testing::TempDir;

// A failed load records a test failure but does not stop the test: z is still returned, set to UTC
// by LoadTimeZone.
absl::TimeZone zone(const std::string& name) {
  absl::TimeZone z;
  EXPECT_TRUE(absl::LoadTimeZone(name, &z)) << name;
  return z;
}

// A wall-clock time that exists exactly once in the zone.
absl::Time at(const std::string& zoneName, int y, int mo, int d, int h, int mi, int s = 0) {
  const auto info = zone(zoneName).At(absl::CivilSecond(y, mo, d, h, mi, s));
  // For a unique time pre, trans and post are equal, so returning pre loses nothing. In a gap or a
  // repeated hour they differ, which is why the 02:30 rows below give their expected instant in
  // UTC.
  EXPECT_EQ(info.kind, absl::TimeZone::TimeInfo::UNIQUE);
  return info.pre;
}

// Hour and minute are stored as given, so a row can hand 24, 60 or a negative value straight to
// the calculation.
ScheduleConfig schedule(int64_t hour, int64_t minute, std::string tz = "") {
  ScheduleConfig s;
  s.Enabled = true;
  s.Hour = hour;
  s.Minute = minute;
  s.Timezone = std::move(tz);
  return s;
}

TEST(CalculateNextRunTime, Table) {
  const std::string berlin = "Europe/Berlin";
  struct Case {
    const char* name;
    std::string local;
    // Out-of-range values shift the run relative to the day they are applied to. With hour -1 and
    // now at 23:30 on the 10th, the 10th gives 23:00 on the 9th and the 11th gives 23:00 on the
    // 10th, both past, so only the 12th yields the wanted 23:00 on the 11th. Trying just today and
    // tomorrow would not be enough.
    ScheduleConfig sched;
    absl::Time now;
    absl::Time want;
    // The name of the resolved zone, not the configured text: the "Local" row expects
    // "America/New_York".
    std::string wantZone;
  } cases[] = {
      {"one second before", berlin, schedule(2, 0), at(berlin, 2026, 1, 10, 1, 59, 59),
       at(berlin, 2026, 1, 10, 2, 0), berlin},
      {"exactly at the time is tomorrow", berlin, schedule(2, 0), at(berlin, 2026, 1, 10, 2, 0, 0),
       at(berlin, 2026, 1, 11, 2, 0), berlin},
      {"late evening", berlin, schedule(2, 0), at(berlin, 2026, 1, 10, 23, 30),
       at(berlin, 2026, 1, 11, 2, 0), berlin},
      {"the disabled switch is not consulted", berlin, [] { auto s = schedule(2, 0); s.Enabled = false; return s; }(),
       at(berlin, 2026, 1, 10, 1, 0), at(berlin, 2026, 1, 10, 2, 0), berlin},
      // 20:00 in Berlin is 03:00 on the 11th in Shanghai: its 02:00 has passed.
      {"Shanghai seen from Berlin", berlin, schedule(2, 0, "Asia/Shanghai"),
       at(berlin, 2026, 1, 10, 20, 0), at("Asia/Shanghai", 2026, 1, 12, 2, 0), "Asia/Shanghai"},
      {"UTC by name", berlin, schedule(2, 0, "UTC"), at(berlin, 2026, 1, 10, 3, 30),
       at("UTC", 2026, 1, 11, 2, 0), "UTC"},
      {"Local by name", "America/New_York", schedule(2, 0, "Local"),
       at("America/New_York", 2026, 1, 10, 1, 0), at("America/New_York", 2026, 1, 10, 2, 0),
       "America/New_York"},
      // Clocks go back on 25 October 2026: the next run is 25 hours later.
      {"autumn change, 25-hour day", berlin, schedule(4, 0), at(berlin, 2026, 10, 24, 4, 0),
       at(berlin, 2026, 10, 24, 4, 0) + absl::Hours(25), berlin},
      // Clocks go forward on 29 March 2026: 23 hours.
      {"spring change, 23-hour day", berlin, schedule(4, 0), at(berlin, 2026, 3, 28, 4, 0),
       at(berlin, 2026, 3, 28, 4, 0) + absl::Hours(23), berlin},
      {"New York autumn change", "America/New_York", schedule(6, 15),
       at("America/New_York", 2026, 10, 31, 6, 15), at("America/New_York", 2026, 10, 31, 6, 15) + absl::Hours(25),
       "America/New_York"},
      // 02:30 does not exist on 29 March in Berlin: the earlier reading, 01:30
      // CET (00:30 UTC), an hour before the gap's end.
      {"skipped time resolves to the earlier reading", berlin, schedule(2, 30),
       at(berlin, 2026, 3, 29, 0, 0), at("UTC", 2026, 3, 29, 0, 30), berlin},
      // 02:30 happens twice on 25 October: the first one (CEST, 00:30 UTC).
      {"repeated time resolves to the first one", berlin, schedule(2, 30),
       at(berlin, 2026, 10, 25, 0, 0), at("UTC", 2026, 10, 25, 0, 30), berlin},
      {"hour 24 is midnight of the next day", berlin, schedule(24, 0), at(berlin, 2026, 1, 10, 12, 0),
       at(berlin, 2026, 1, 11, 0, 0), berlin},
      {"hour 24 just before midnight", berlin, schedule(24, 0), at(berlin, 2026, 1, 10, 23, 59),
       at(berlin, 2026, 1, 11, 0, 0), berlin},
      {"minute 60 is the next hour", berlin, schedule(1, 60), at(berlin, 2026, 1, 10, 0, 0),
       at(berlin, 2026, 1, 10, 2, 0), berlin},
      {"minute 60 across the end of the year", berlin, schedule(23, 60), at(berlin, 2026, 12, 31, 12, 0),
       at(berlin, 2027, 1, 1, 0, 0), berlin},
      // A negative hour reaches back into yesterday; the result still lies ahead.
      {"hour -1 is 23:00 of the day before", berlin, schedule(-1, 0), at(berlin, 2026, 1, 10, 23, 30),
       at(berlin, 2026, 1, 11, 23, 0), berlin},
      {"minute -90 is 22:30 of the day before", berlin, schedule(0, -90), at(berlin, 2026, 1, 10, 12, 0),
       at(berlin, 2026, 1, 10, 22, 30), berlin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NextRunTime got = calculateNextRunTime(c.sched, c.now, zone(c.local));
    // Both instants are printed in UTC, so a mismatch of an hour around a clock change is not
    // hidden by a zone's offset.
    EXPECT_EQ(got.Time, c.want) << absl::FormatTime(got.Time, absl::UTCTimeZone()) << " want "
                                << absl::FormatTime(c.want, absl::UTCTimeZone());
    EXPECT_EQ(got.Zone.name(), c.wantZone);
    // Strictly later: a result equal to now would let the same run fire again. This also guards
    // the rows themselves against a wanted time in the past.
    EXPECT_GT(got.Time, c.now);
  }
}

TEST(CalculateNextRunTime, ResultCarriesTheScheduleZone) {
  const NextRunTime got = calculateNextRunTime(schedule(2, 0, "Asia/Shanghai"),
                                               at("Europe/Berlin", 2026, 1, 10, 20, 0), zone("Europe/Berlin"));
  // Formatting with got.Zone fails if the local zone is returned, even when the instant is right.
  // Both lines describe one instant: 02:00 in Shanghai is 18:00 UTC, which is 19:00 in Berlin on
  // the day before.
  EXPECT_EQ(absl::FormatTime("%Y-%m-%d %H:%M:%S", got.Time, got.Zone), "2026-01-12 02:00:00");
  EXPECT_EQ(absl::FormatTime("%Y-%m-%d %H:%M:%S", got.Time, zone("Europe/Berlin")), "2026-01-11 19:00:00");
}

TEST(CalculateNextRunTime, UnloadableZoneLogsOnEveryCallAndUsesLocal) {
  TempDir dir;
  // Logs are written under the working directory, so a fresh one keeps the counts below to this
  // test's lines. Being declared after dir, cd is destroyed before it.
  ScopedChdir cd(dir.path());
  const std::string line = "[error] 加载时区失败: unknown time zone Mars/Base，使用本地时区";
  // The last three are paths rather than zone names. They must be refused as well, even where a
  // file exists at that path.
  for (const char* name : {"Mars/Base", "../zoneinfo/UTC", "/etc/localtime", "file:/etc/localtime"}) {
    SCOPED_TRACE(name);
    const NextRunTime got =
        calculateNextRunTime(schedule(2, 0, name), at("Europe/Berlin", 2026, 1, 10, 1, 0), zone("Europe/Berlin"));
    EXPECT_EQ(got.Time, at("Europe/Berlin", 2026, 1, 10, 2, 0));
    EXPECT_EQ(got.Zone.name(), "Europe/Berlin");
  }
  (void)calculateNextRunTime(schedule(2, 0, "Mars/Base"), at("Europe/Berlin", 2026, 1, 10, 1, 0),
                             zone("Europe/Berlin"));
  // One call in the loop plus the one after it: a message logged only once per zone name would
  // give 1 here.
  EXPECT_EQ(testing::countLogged(line), 2);
  EXPECT_EQ(testing::countLogged("[error] 加载时区失败: invalid time zone name /etc/localtime，使用本地时区"), 1);
}

TEST(CalculateNextRunTime, ExtremeValuesGiveATimeAhead) {
  const absl::Time now = at("Europe/Berlin", 2026, 1, 10, 12, 0);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (auto [h, m] : {std::pair{kMax, kMax}, {kMin, kMin}, {kMax, kMin}, {kMin, int64_t{0}}, {int64_t{0}, kMax}}) {
    SCOPED_TRACE(::testing::Message() << h << ":" << m);
    // Only the direction is checked, not the instant, since hours and minutes of this size cannot
    // be added in 64 bits without overflow in some of the pairs.
    EXPECT_GT(calculateNextRunTime(schedule(h, m), now, zone("Europe/Berlin")).Time, now);
  }
}

TEST(RunTimeFromDay, StartsTomorrowInTheGivenZone) {
  // 23:30 in Berlin is already 06:30 the next day in Shanghai.
  const absl::Time now = at("Europe/Berlin", 2026, 1, 10, 23, 30);
  // Day 1 is counted from the date in the given zone. It is already the 11th in Shanghai, so the
  // run falls on the 12th; counting from Berlin's 10th would give 02:00 on the 11th, already past.
  EXPECT_EQ(runTimeFromDay(schedule(2, 0), zone("Asia/Shanghai"), now, 1), at("Asia/Shanghai", 2026, 1, 12, 2, 0));
  EXPECT_EQ(runTimeFromDay(schedule(2, 0), zone("Europe/Berlin"), now, 1), at("Europe/Berlin", 2026, 1, 11, 2, 0));
}

}  // namespace
}  // namespace ostrel
