// The pure pieces of the schedule menu: the breakdown of the time left, the
// plan of the coming week, and the reader of the history file.
#include <fcntl.h>

#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "console/schedule_history.h"
#include "console/schedule_plan.h"
#include "core/fs.h"
#include "gtest/gtest.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::TempDir;
using testing::writeTextFile;

// Units are cut down, not rounded: 59 minutes 59 seconds gives 59 分钟, and one second short of 24
// hours gives 23 小时 59 分钟. Once a larger unit appears, the smaller ones follow even at zero, so
// exactly 24 hours gives 1 天 0 小时 0 分钟.
TEST(ScheduleTimeDetails, WholeUnitsOfTheTimeLeft) {
  struct Case {
    absl::Duration remaining;
    const char* line;
  };
  const Case cases[] = {
      {absl::Hours(25) + absl::Minutes(30), "  - 1 天 1 小时 30 分钟\n"},
      {absl::Hours(2), "  - 2 小时 0 分钟\n"},
      {absl::Minutes(59) + absl::Seconds(59), "  - 59 分钟\n"},
      {absl::Hours(24), "  - 1 天 0 小时 0 分钟\n"},
      {absl::Hours(24) - absl::Seconds(1), "  - 23 小时 59 分钟\n"},
      {absl::Seconds(30), "  - 0 分钟\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timeDetailsLine(c.remaining), c.line) << absl::FormatDuration(c.remaining);
  }
}

// Returns a value, so it cannot use ASSERT_*, which needs a void function. After a failed load the
// failure is recorded with the zone's name, and z is returned as UTC.
absl::TimeZone zone(const char* name) {
  absl::TimeZone z;
  EXPECT_TRUE(absl::LoadTimeZone(name, &z)) << name;
  return z;
}

NextRunTime at(const char* zoneName, absl::CivilSecond civil) {
  absl::TimeZone z = zone(zoneName);
  return NextRunTime{absl::FromCivil(civil, z), z};
}

TEST(ScheduleSevenDayPlan, SameClockTimeOnSevenCalendarDays) {
  // Berlin puts its clocks forward on 31 March 2024 and back on 27 October.
  EXPECT_EQ(sevenDayPlan(at("Europe/Berlin", absl::CivilSecond(2024, 3, 28, 9, 0, 0))),
            (std::vector<std::string>{
                "  2024-03-28 Thursday: 09:00:00\n",
                "  2024-03-29 Friday: 09:00:00\n",
                "  2024-03-30 Saturday: 09:00:00\n",
                "  2024-03-31 Sunday: 09:00:00\n",
                "  2024-04-01 Monday: 09:00:00\n",
                "  2024-04-02 Tuesday: 09:00:00\n",
                "  2024-04-03 Wednesday: 09:00:00\n",
            }));
  // Berlin's 27 October has 25 hours, so a step of 24 hours from 23:45 on the 26th would land on
  // 22:45. The days also cross the end of the month: entry 6 is 1 November.
  auto autumn = sevenDayPlan(at("Europe/Berlin", absl::CivilSecond(2024, 10, 26, 23, 45, 0)));
  ASSERT_EQ(autumn.size(), 7u);
  EXPECT_EQ(autumn[0], "  2024-10-26 Saturday: 23:45:00\n");
  EXPECT_EQ(autumn[1], "  2024-10-27 Sunday: 23:45:00\n");
  EXPECT_EQ(autumn[6], "  2024-11-01 Friday: 23:45:00\n");
}

TEST(ScheduleSevenDayPlan, SkippedClockTimeShowsTheInstantTheScheduleUses) {
  // 02:30 does not exist in Berlin on 31 March 2024; the schedule takes the
  // earlier reading (01:30 local) and the plan shows that day so.
  auto plan = sevenDayPlan(at("Europe/Berlin", absl::CivilSecond(2024, 3, 29, 2, 30, 0)));
  // A shorter plan must end the test here, because the lines below index into it.
  ASSERT_EQ(plan.size(), 7u);
  EXPECT_EQ(plan[1], "  2024-03-30 Saturday: 02:30:00\n");
  // The clock jumps from 02:00 to 03:00 that day. Read with the summer offset of two hours, 02:30
  // is 00:30 UTC, which the winter offset still in force shows as 01:30.
  EXPECT_EQ(plan[2], "  2024-03-31 Sunday: 01:30:00\n");
  // The shift stays on its own day: the next one is worked out from 02:30 again, not from 01:30.
  EXPECT_EQ(plan[3], "  2024-04-01 Monday: 02:30:00\n");
}

class HistoryTailTest : public ::testing::Test {
 protected:
  // Replaces the same h.log on each call, so one test can read several contents in turn.
  HistoryTail read(const std::string& content, size_t keep = 100) {
    writeTextFile(dir_ / "h.log", content);
    auto fd = openFile(dir_ / "h.log", O_RDONLY);
    EXPECT_TRUE(fd);
    return readHistoryTail(fd->get(), keep);
  }
  TempDir dir_;
};

TEST_F(HistoryTailTest, LinesAsTheyEnd) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
  };
  // Text after the last break still counts as a line, while a final break adds no empty one. One
  // \r before the break is dropped, so "b\r\r\n" keeps its first \r.
  const Case cases[] = {
      {"empty", "", {}},
      {"three", "a\nb\nc\n", {"a", "b", "c"}},
      {"last without break", "a\nb", {"a", "b"}},
      {"crlf drops one cr", "a\r\nb\r\r\n", {"a", "b\r"}},
      {"empty lines count", "\n\na\n", {"", "", "a"}},
  };
  for (const auto& c : cases) {
    HistoryTail tail = read(c.content);
    EXPECT_FALSE(tail.error) << c.name;
    EXPECT_EQ(std::vector<std::string>(tail.lines.begin(), tail.lines.end()), c.lines) << c.name;
  }
}

TEST_F(HistoryTailTest, HoldsTheNewestHundred) {
  std::string content;
  // With 250 lines and a keep of 100, the first 150 fall out, so the tail begins at run 151 and
  // stays in file order.
  for (int i = 1; i <= 250; ++i) content += "run " + std::to_string(i) + "\n";
  HistoryTail tail = read(content);
  ASSERT_EQ(tail.lines.size(), 100u);
  EXPECT_EQ(tail.lines.front(), "run 151");
  EXPECT_EQ(tail.lines.back(), "run 250");
}

TEST_F(HistoryTailTest, LineLimitIs64KiBWithItsBreak) {
  // The limit counts the line break too, so kMaxHistoryLine - 1 characters plus "\n" fill it
  // exactly.
  const std::string longest(kMaxHistoryLine - 1, 'x');
  HistoryTail fits = read("a\n" + longest + "\nb\n");
  EXPECT_FALSE(fits.error);
  ASSERT_EQ(fits.lines.size(), 3u);
  EXPECT_EQ(fits.lines[1], longest);

  // One more x passes the limit. The reading stops there with an error, keeps the "a" found before
  // it and does not go on to "b".
  HistoryTail tooLong = read("a\n" + longest + "x\nb\n");
  ASSERT_TRUE(tooLong.error);
  EXPECT_EQ(std::vector<std::string>(tooLong.lines.begin(), tooLong.lines.end()),
            std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace ostrel
