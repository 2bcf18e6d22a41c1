// The schedule menu's status block and its option screens 1 to 4, in a real
// terminal.
#include <sys/stat.h>

#include <regex>
#include <string>

#include "absl/strings/str_format.h"
#include "schedule_fixture.h"

namespace ostrel {
namespace {

using testing::writeTextFile;

using ScheduleMenu = testing::ScheduleMenuFixture;

// Keeps the checks on long screens short; where the match has to allow for dates or durations the
// tests use std::regex_search instead.
bool contains(const std::string& text, std::string_view piece) {
  return text.find(piece) != std::string::npos;
}

// The configuration and the daemon's state are set before the program starts, because the status
// block is part of the first screen. Date and remaining time depend on the clock and are matched
// by form, with the hours optional: "45分钟" fits as well as "3小时45分钟".
TEST_F(ScheduleMenu, StatusBlockOfAnEnabledScheduleWithTheDaemonRunning) {
  cfg_.Backup.Schedule.Enabled = true;
  save();
  setDaemon(4242);
  auto s = start();
  const std::string out = leave(*s);
  EXPECT_TRUE(std::regex_search(
      out, std::regex("\f🕐 定时任务管理\n-{30}\n"
                      "📋 定时任务状态: ✅ 已启用\n"
                      "⏰ 执行时间: 每天 02:00\n"
                      "🌍 时区: Asia/Shanghai\n"
                      "📅 下次执行: \\d{4}-\\d\\d-\\d\\d 02:00:00\n"
                      "⏱️  距离下次: (\\d+小时)?\\d+分钟\n"
                      "🔄 守护进程: ● 运行中 \\(PID: 4242\\)\n"
                      "\n请选择操作:\n"
                      "  1. 启用定时任务\n  2. 禁用定时任务\n  3. 修改定时时间\n"
                      "  4. 查看下次执行时间\n  5. 立即执行定时备份\n  6. 查看执行历史\n"
                      "  7. 定时任务设置\n  0. 返回主菜单\n请输入选项 \\[0-7\\]: ")))
      << out;
}

// The first session sits in a block of its own, so it is gone before the configuration is
// overwritten for the second.
TEST_F(ScheduleMenu, StatusBlockOfADisabledOrUnreadableConfiguration) {
  {
    auto s = start();
    const std::string out = leave(*s);
    EXPECT_TRUE(contains(out,
                         "📋 定时任务状态: ❌ 已禁用\n⏰ 配置时间: 每天 02:00\n"
                         "🔄 守护进程: ○ 已停止\n\n请选择操作:\n"))
        << out;
    EXPECT_FALSE(contains(out, "📅 下次执行: "));
  }
  // Text where a number is expected makes the whole file unreadable. The menu still opens: one
  // error line takes the place of the status block, the daemon's line included.
  writeTextFile(configPath(), "[backup.schedule]\nhour = \"two\"\n");
  auto s = start();
  const std::string out = leave(*s);
  EXPECT_TRUE(std::regex_search(out, std::regex("-{30}\n❌ 无法读取配置: [^\n]+\n\n请选择操作:\n")))
      << out;
  EXPECT_FALSE(contains(out, "守护进程"));
}

TEST_F(ScheduleMenu, MenuAnswersAndTheEndOfInput) {
  auto s = start();
  // Answers are compared as text, not as numbers: "03" is refused although 3 is an option. An
  // empty line is refused with the same warning, unlike the end of input further down.
  for (const char* bad : {"03", "8", "33", "", "x"}) {
    SCOPED_TRACE(bad);
    choose(*s, bad);
    EXPECT_TRUE(contains(pause(*s), "[warn] 无效选项，请重新选择\n"));
  }
  // Blanks around an answer are trimmed, so this opens option 3. The empty hour then ends that
  // screen and leads back to the menu.
  choose(*s, " 3 ");
  ASSERT_TRUE(s->waitForNext("\f⏰ 修改定时时间\n"));
  answer(*s, "小时 [0-23]: ", "");
  pause(*s);
  // Input that truly ends leaves the menu instead of warning for ever.
  ASSERT_TRUE(s->waitForNext("请输入选项 [0-7]: "));
  s->hangUp();
  EXPECT_EQ(s->waitExit(), 0);
}

// Option 1 asks its question only while the schedule is disabled. The refused answers must
// therefore leave it so, and each accepted one is followed by disabling it again, or the next
// round would wait for a question that does not come.
TEST_F(ScheduleMenu, ConfirmationAnswers) {
  auto s = start();
  const std::string before = configText();
  for (const char* no : {"ye", "n", "是", ""}) {
    SCOPED_TRACE(no);
    choose(*s, "1");
    answer(*s, "确认启用？[y/N]: ", no);
    const std::string screen = pause(*s);
    EXPECT_TRUE(contains(screen, "取消启用\n")) << screen;
    // The file is compared as text, so even a rewrite with the same settings but another layout
    // would fail.
    EXPECT_EQ(configText(), before);
  }
  // "y" and "yes" count in any mix of case; the near miss "ye" above does not.
  for (const char* yes : {"y", "Y", "yes", "YES", "Yes"}) {
    SCOPED_TRACE(yes);
    choose(*s, "1");
    answer(*s, "确认启用？[y/N]: ", yes);
    pause(*s);
    // Read only after the pause appeared, when the screen has finished its work and the file is
    // saved.
    EXPECT_TRUE(savedConfig().Backup.Schedule.Enabled);
    choose(*s, "2");
    answer(*s, "确认禁用？[y/N]: ", yes);
    const std::string screen = pause(*s);
    EXPECT_TRUE(contains(screen, "✅ 定时任务已禁用\n")) << screen;
    EXPECT_FALSE(savedConfig().Backup.Schedule.Enabled);
  }
  leave(*s);
}

TEST_F(ScheduleMenu, EnableAndDisableScreens) {
  // A mode other than the usual 0644, so that a file replaced with default permissions would be
  // noticed.
  ASSERT_EQ(::chmod(configPath().c_str(), 0640), 0);
  auto s = start();
  choose(*s, "1");
  answer(*s, "确认启用？[y/N]: ", "y");
  std::string screen = pause(*s);
  // With the daemon stopped the hint is to start the service. The result follows the question
  // directly because the captured text holds no echo of the answer.
  EXPECT_TRUE(contains(screen,
                       "\f✅ 启用定时任务\n------------------------------\n"
                       "将启用定时任务: 每天 02:00\n时区: Asia/Shanghai\n确认启用？[y/N]: "
                       "✅ 定时任务已启用\n\n💡 提示:\n请启动服务以开始定时备份\n\n按 Enter 继续..."))
      << screen;
  // The change keeps the file's mode.
  struct stat st;
  ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Enabling again changes nothing, not even the file's bytes.
  const std::string enabled = configText();
  choose(*s, "1");
  // No question is answered here: on a schedule that is already enabled the screen goes straight
  // to its pause.
  screen = pause(*s);
  EXPECT_TRUE(contains(
      screen, "------------------------------\n⚠️  定时任务已经启用\n\n按 Enter"))
      << screen;
  EXPECT_EQ(configText(), enabled);

  choose(*s, "2");
  answer(*s, "确认禁用？[y/N]: ", "y");
  screen = pause(*s);
  EXPECT_TRUE(contains(
      screen,
      "\f❌ 禁用定时任务\n------------------------------\n"
      "⚠️  警告: 即将禁用定时任务\n禁用后，系统将不会自动执行备份\n"
      "确认禁用？[y/N]: ✅ 定时任务已禁用\n\n按 Enter"))
      << screen;
  const std::string disabled = configText();
  choose(*s, "2");
  screen = pause(*s);
  EXPECT_TRUE(contains(screen, "⚠️  定时任务已经禁用\n")) << screen;
  EXPECT_EQ(configText(), disabled);

  // With the daemon running the hint asks for a restart.
  setDaemon(777);
  choose(*s, "1");
  answer(*s, "确认启用？[y/N]: ", "yes");
  screen = pause(*s);
  EXPECT_TRUE(contains(screen,
                       "✅ 定时任务已启用\n\n💡 提示:\n定时任务已启用，但需要重启服务使配置生效\n"
                       "请在'服务管理'中重启服务\n"))
      << screen;
  leave(*s);
}

TEST_F(ScheduleMenu, HourAndMinuteAnswers) {
  cfg_.Backup.Schedule.Enabled = true;
  save();
  const std::string before = configText();
  auto s = start();
  // Just outside both ends of 0 to 23, then text, a fraction and nothing. A bad hour ends the
  // screen at once, so the minute must not be asked for.
  for (const char* hour : {"24", "-1", "abc", "7.5", ""}) {
    SCOPED_TRACE(hour);
    choose(*s, "3");
    answer(*s, "小时 [0-23]: ", hour);
    const std::string screen = pause(*s);
    EXPECT_TRUE(contains(screen, "[error] 无效的小时数，请输入0-23之间的数字\n")) << screen;
    EXPECT_FALSE(contains(screen, "分钟 [0-59]"));
  }
  choose(*s, "3");
  // A leading zero is fine in a number, unlike in a menu answer. The good hour is needed to reach
  // the minute, where 60 is the first value out of range.
  answer(*s, "小时 [0-23]: ", "07");
  answer(*s, "分钟 [0-59]: ", "60");
  std::string screen = pause(*s);
  EXPECT_TRUE(contains(screen, "[error] 无效的分钟数，请输入0-59之间的数字\n")) << screen;
  EXPECT_EQ(configText(), before);

  choose(*s, "3");
  // A plus sign is accepted: the dialogue goes on to the confirmation, and it is the "n" there
  // that leaves the file alone.
  answer(*s, "小时 [0-23]: ", "+7");
  answer(*s, "分钟 [0-59]: ", "05");
  answer(*s, "确认修改？[y/N]: ", "n");
  EXPECT_TRUE(contains(pause(*s), "取消修改\n"));
  EXPECT_EQ(configText(), before);

  choose(*s, "3");
  answer(*s, "小时 [0-23]: ", "07");
  answer(*s, "分钟 [0-59]: ", "5");
  answer(*s, "确认修改？[y/N]: ", "y");
  screen = pause(*s);
  // The answers "07" and "5" come back as 07:05, both parts padded to two digits. The restart hint
  // at the end belongs to an enabled schedule; the next test shows the screen without it.
  EXPECT_TRUE(std::regex_search(
      screen,
      std::regex("\f⏰ 修改定时时间\n-{30}\n当前定时时间: 每天 02:00\n当前时区: Asia/Shanghai\n\n"
                 "请输入新的执行时间 \\(24小时制\\):\n小时 \\[0-23\\]: 分钟 \\[0-59\\]: \n"
                 "新的定时时间: 每天 07:05\n时区: Asia/Shanghai\n确认修改？\\[y/N\\]: "
                 "✅ 定时时间已修改\n📅 下次执行: \\d{4}-\\d\\d-\\d\\d 07:05:00\n"
                 "\n💡 提示: 需要重启服务使新的定时时间生效\n\n按 Enter")))
      << screen;
  const Config saved = savedConfig();
  // Compares the whole schedule, so enabling state and zone must have survived the change of time.
  // The data directory stands for the settings outside the schedule.
  EXPECT_EQ(saved.Backup.Schedule,
            (ScheduleConfig{.Enabled = true, .Hour = 7, .Minute = 5, .Timezone = "Asia/Shanghai"}));
  EXPECT_EQ(saved.Backup.DataDir, cfg_.Backup.DataDir);
  leave(*s);
}

TEST_F(ScheduleMenu, DisabledScheduleTimeChangeAndNextRun) {
  // The fixture's schedule is disabled. Its time may be changed all the same, here to the highest
  // hour and minute allowed, and the next run is worked out without enabling anything.
  auto s = start();
  choose(*s, "3");
  answer(*s, "小时 [0-23]: ", "23");
  answer(*s, "分钟 [0-59]: ", "59");
  answer(*s, "确认修改？[y/N]: ", "y");
  std::string screen = pause(*s);
  EXPECT_TRUE(std::regex_search(
      screen, std::regex("✅ 定时时间已修改\n📅 下次执行: [-0-9]+ 23:59:00\n\n按 Enter")))
      << screen;
  EXPECT_FALSE(savedConfig().Backup.Schedule.Enabled);

  choose(*s, "4");
  screen = pause(*s);
  EXPECT_TRUE(contains(screen,
                       "\f📅 下次执行时间\n------------------------------\n"
                       "❌ 定时任务未启用\n请先启用定时任务\n\n按 Enter"))
      << screen;
  leave(*s);
}

TEST_F(ScheduleMenu, NextRunScreenWithThePlan) {
  // The empty zone is printed as it is, hence the bare "()" after the time in the expected screen.
  cfg_.Backup.Schedule = {.Enabled = true, .Hour = 2, .Minute = 30, .Timezone = ""};
  save();
  // The machine's zone applies when the schedule names none.
  auto s = start({{"TZ", "Europe/Berlin"}});
  choose(*s, "4");
  const std::string screen = pause(*s);
  // A raw string, so its backslashes are single, while the pattern it is spliced into has them
  // doubled.
  const std::string day =
      R"(\d{4}-\d\d-\d\d (Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday))";
  // The {7} applies to the whole plan line and is followed by a blank line, so six or eight days
  // would fail. The plan's hours and minutes are matched by form alone; the exact 02:30 is checked
  // in the two lines above it.
  EXPECT_TRUE(std::regex_search(
      screen,
      std::regex(
          "\f📅 下次执行时间\n-{30}\n定时配置: 每天 02:30 \\(\\)\n\n"
          "📅 下次执行时间: \\d{4}-\\d\\d-\\d\\d 02:30:00\n"
          "⏱️  距离下次执行: (\\d+小时)?\\d+分钟\n\n📊 时间详情:\n  - (\\d+ "
          "小时 "
          ")?\\d+ 分钟\n"
          "\n📋 未来7天执行计划:\n(  " +
          day + ": \\d\\d:\\d\\d:00\n){7}\n按 Enter")))
      << screen;
  leave(*s);
}

// The label stays, with its space, and the line ends right after it. The schedule has to be
// enabled for the next run to come below the zone.
TEST_F(ScheduleMenu, EmptyZoneShowsNothingAfterTheZoneLabel) {
  cfg_.Backup.Schedule = {.Enabled = true, .Hour = 2, .Minute = 0, .Timezone = ""};
  save();
  auto s = start();
  const std::string out = leave(*s);
  EXPECT_TRUE(contains(out, "\n🌍 时区: \n📅 下次执行: ")) << out;
}

// This screen asks nothing: its pause comes without an answer, and the text is matched from the
// form feed to the pause.
TEST_F(ScheduleMenu, SettingsScreen) {
  auto s = start();
  choose(*s, "7");
  const std::string screen = pause(*s);
  EXPECT_TRUE(contains(screen,
                       "\f⚙️  定时任务设置\n------------------------------\n"
                       "当前定时任务配置:\n  🔘 状态: ❌ 已禁用\n  ⏰ 执行时间: 每天 02:00\n"
                       "  🌍 时区: Asia/Shanghai\n"
                       "\n🔧 高级设置:\n  • 失败重试: 自动重试3次\n  • 并发控制: 防止重复执行\n"
                       "  • 执行超时: 24小时\n  • 日志记录: 详细执行日志\n"
                       "\n💡 提示:\n  • 修改配置后需要重启服务生效\n  • 建议在系统负载较低时执行\n"
                       "  • 确保COS存储空间充足\n\n按 Enter"))
      << screen;
  leave(*s);
}

}  // namespace
}  // namespace ostrel
