// The dashboard's health line and the status screen's picture of the last
// days, worked out from records made here, and the columns they take.
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "console/backup_health.h"
#include "console/display_width.h"
#include "console/run_calendar.h"
#include "gtest/gtest.h"

namespace ostrel {
namespace {

// Checks texts and pictures computed from run records, with no clock, terminal or files involved.
// run() builds each record at an age measured back from kNow, and the tests hand lists of them,
// oldest first, to backupHealthText and calendarLines and compare whole strings. The zone is a
// fixed offset without clock changes, so d times 24 hours ago is exactly d calendar days back. The
// column tests cover the width rules that the other two outputs depend on to stay within a
// terminal line.
const absl::TimeZone kZone = absl::FixedTimeZone(8 * 3600);
// At 21:00 a run a few hours earlier still falls on the same day. The 30-day window ending here
// begins on December 1, 29 days back.
const absl::Time kNow = absl::FromCivil(absl::CivilSecond(2026, 12, 30, 21, 0, 0), kZone);

RunRecord run(absl::Duration ago, std::string outcome, int64_t archiveBytes = 0) {
  RunRecord r;
  r.end = kNow - ago;
  // Ages are expected from the end, not the start: a run 3 hours ago must read 3小时0分钟, not 3小时2分钟.
  r.start = r.end - absl::Minutes(2);
  r.trigger = "daemon";
  r.outcome = std::move(outcome);
  if (r.outcome == "done") r.archiveBytes = archiveBytes;
  // 46 columns wide, so the health line shows it uncut.
  if (r.outcome == "failed") r.error = "上传文件到 COS 失败（已重试 3 次）：连接被拒绝";
  return r;
}

TEST(DisplayColumns, WideGlyphsCountTwoAmbiguousOnesOne) {
  EXPECT_EQ(displayColumns("abc"), 3u);
  EXPECT_EQ(displayColumns("备份"), 4u);
  EXPECT_EQ(displayColumns("✅❌📅📦"), 8u);
  EXPECT_EQ(displayColumns("·▁█–…"), 5u);   // ambiguous: one each
  // U+26A0 takes one column and the variation selector after it none.
  EXPECT_EQ(displayColumns("⚠️"), 1u);  // a narrow sign and its selector
  EXPECT_EQ(displayColumns("\xff"), 1u);
  EXPECT_EQ(cutToColumns("备份失败", 8), "备份失败");
  // The ellipsis needs one of the 8 columns. Three glyphs take 6, and a fourth would make 9 with
  // the ellipsis, so the result is 7 wide: a wide glyph is never split.
  EXPECT_EQ(cutToColumns("备份失败了", 8), "备份失…");
  EXPECT_EQ(cutToColumns("备份失败了", 7), "备份失…");
  EXPECT_EQ(cutToColumns("abcdef", 4), "abc…");
}

// The table follows precedence: a notify problem beats even a live run, and the current run's
// state beats the recorded ones. After that the newest record that is done, failed or unfinished
// decides.
TEST(BackupHealth, EachStateInItsOrder) {
  const RunRecord done = run(absl::Hours(3), "done", 4000);
  RunRecord partial = done;
  partial.unreadableCount = 2;
  partial.incompleteCount = 1;
  RunRecord longError = run(absl::Minutes(5), "failed");
  // 70 letters exceed the 60 columns left for an error, so 59 remain and the ellipsis takes the
  // last one.
  longError.error = std::string(70, 'x') + "\x1b[31m";
  struct Case {
    const char* name;
    HealthFacts facts;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"notify problem first",
       {"告警时间配置无效，应为 0 或正整数小时", CurrentRunState::Alive, {}, std::nullopt, 48},
       "⚠️  通知设置有误: 告警时间配置无效，应为 0 或正整数小时"},
      {"no record", {std::nullopt, CurrentRunState::None, {}, std::nullopt, 48}, "○ 尚无备份记录"},
      {"only skipped runs",
       {{}, CurrentRunState::None, {run(absl::Hours(1), "skipped")}, {}, 48},
       "○ 尚无备份记录"},
      {"running", {{}, CurrentRunState::Alive, {done}, done, 48}, "⏳ 备份进行中"},
      {"vanished",
       {{}, CurrentRunState::Vanished, {done}, done, 48},
       "⚠️  上次备份未完成"},
      {"recorded unfinished",
       {{}, CurrentRunState::None, {done, run(absl::Hours(1), "unfinished")}, done, 48},
       "⚠️  上次备份未完成"},
      {"failed",
       {{}, CurrentRunState::None, {done, run(absl::Minutes(90), "failed")}, done, 48},
       "❌ 最近一次失败 (1小时30分钟 前): 上传文件到 COS 失败（已重试 3 次）：连接被拒绝"},
      {"error cut, made safe",
       {{}, CurrentRunState::None, {longError}, std::nullopt, 48},
       "❌ 最近一次失败 (5分钟 前): " + std::string(59, 'x') + "…"},
      {"cancelled, skipped and busy follow the run before",
       {{},
        CurrentRunState::None,
        {run(absl::Hours(5), "failed"), run(absl::Hours(2), "cancelled"),
         run(absl::Hours(1), "skipped"), run(absl::Minutes(1), "busy")},
        std::nullopt,
        48},
       "❌ 最近一次失败 (5小时0分钟 前): 上传文件到 COS 失败（已重试 3 次）：连接被拒绝"},
      {"stale",
       {{},
        CurrentRunState::None,
        {run(absl::Hours(50), "done")},
        run(absl::Hours(50), "done"),
        48},
       "⚠️  超过 48 小时没有成功的备份"},
      {"stale but the alarm is off",
       {{}, CurrentRunState::None, {run(absl::Hours(50), "done")}, run(absl::Hours(50), "done"), 0},
       "✅ 最近成功 2天2小时 前"},
      {"success",
       {{}, CurrentRunState::None, {done, run(absl::Hours(1), "cancelled")}, done, 48},
       "✅ 最近成功 3小时0分钟 前"},
      {"success with unreadable and incomplete files",
       {{}, CurrentRunState::None, {partial}, partial, 48},
       "✅ 最近成功 3小时0分钟 前 (2 个无法读取) (1 个内容不完整)"},
      {"success known from the history alone",
       {{}, CurrentRunState::None, {done}, std::nullopt, 48},
       "✅ 最近成功 3小时0分钟 前"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backupHealthText(c.facts, kNow), c.text) << c.name;
  }
}

TEST(RunCalendar, DaysOfSuccessFailureAndGapsWithTheirSizes) {
  const absl::Duration day = absl::Hours(24);
  // 999 lies before the window and 500000 is replaced by a later archive that day, so neither may
  // stretch the size scale.
  const std::vector<RunRecord> runs = {
      run(40 * day, "done", 999),                // before the window
      run(29 * day, "done", 1000),               // the first cell
      run(20 * day, "failed"),                   // a failed day
      run(19 * day + absl::Hours(2), "failed"),  // failed, then done the same day
      run(19 * day, "done", 8000),
      run(10 * day, "cancelled"),  // neither
      run(9 * day, "unfinished"),
      run(2 * day + absl::Hours(1), "done", 500000),
      run(2 * day, "done", 15000),         // the day's last archive counts
      run(absl::Hours(1), "done", 15000),  // today
  };
  const std::vector<std::string> lines = calendarLines(runs, kNow, kZone);
  ASSERT_EQ(lines.size(), 2u);
  std::string cells;
  for (int d = 29; d >= 0; --d) {
    // An unfinished run marks its day as failed, a cancelled one leaves it blank, and one success
    // outweighs a failure on the same day.
    cells += d == 29 || d == 19 || d == 2 || d == 0 ? "✅" : d == 20 || d == 9 ? "❌" : "·";
  }
  EXPECT_EQ(lines[0], "📅 最近 30 天: " + cells);
  std::string sizes;
  for (int d = 29; d >= 0; --d) {
    // 8000 is halfway between 1000 and 15000 and gets the fifth of the eight bar heights. Days
    // without an archive keep the dot, failed ones included.
    sizes += d == 29 ? "▁" : d == 19 ? "▅" : d == 2 || d == 0 ? "█" : "·";
  }
  EXPECT_EQ(lines[1], "📦 归档大小: " + sizes + " (1.0 kB – 15 kB)");
  // Marks are two columns wide and dots one. Thirty marks after the 15-column label would still
  // take only 75.
  for (const std::string& line : lines) EXPECT_LE(displayColumns(line), 80u) << line;

  std::string none;
  for (int d = 0; d < 30; ++d) none += "·";
  EXPECT_EQ(calendarLines({}, kNow, kZone),
            (std::vector<std::string>{"📅 最近 30 天: " + none, "📦 归档大小: 无记录"}));
  // Sizes that are all equal sit in the middle.
  const std::vector<std::string> same =
      calendarLines({run(3 * day, "done", 700), run(absl::Hours(1), "done", 700)}, kNow, kZone);
  // Equal sizes leave a range of zero to scale by, and the expected bar is the fourth height.
  std::string middle;
  for (int d = 29; d >= 0; --d) middle += d == 3 || d == 0 ? "▄" : "·";
  EXPECT_EQ(same[1], "📦 归档大小: " + middle + " (700 B – 700 B)");
}

}  // namespace
}  // namespace ostrel
