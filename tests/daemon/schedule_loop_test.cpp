// The daemon's schedule driven by a simulated machine: a wall clock and a
// monotonic clock the test moves, a machine that sleeps (the wall clock
// jumps, the monotonic one stands still), a clock set by hand, and stop
// requests. Each case runs days of schedule in an instant.
#include "daemon/schedule_loop.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "core/clock.h"
#include "daemon/backup_alarm.h"
#include "daemon/wall_clock_wait.h"
#include "notify/run_record.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logged_lines.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::ScopedChdir;
using testing::TempDir;

absl::TimeZone zone(const std::string& name) {
  absl::TimeZone z;
  EXPECT_TRUE(absl::LoadTimeZone(name, &z)) << name;
  return z;
}

// "YYYY-MM-DD HH:MM:SS" in `zoneName`; a time a daylight-saving change
// repeats is its earlier reading.
absl::Time civil(const std::string& zoneName, const std::string& text) {
  std::string iso = text;
  iso[10] = 'T';
  absl::CivilSecond cs;
  EXPECT_TRUE(absl::ParseCivilTime(iso, &cs)) << text;
  const absl::TimeZone::TimeInfo info = zone(zoneName).At(cs);
  return std::min(info.pre, info.post);
}

// A machine whose clocks only move when the daemon waits (time passes on
// both clocks) or when the test says so. Events fire when the wall clock
// reaches a given time while the daemon waits.
class SimulatedMachine final : public DaemonClock, public WakeSource {
 public:
  explicit SimulatedMachine(absl::Time wall) : wall_(wall) {}

  absl::Time wall() const override { return wall_; }
  absl::Duration monotonic() const override { return monotonic_; }

  bool sleepFor(std::optional<absl::Duration> timeout) override {
    ++sleeps_;
    if (timeout) {
      // The wall clock is read again at least once a minute.
      EXPECT_LE(*timeout, kWallClockCheckInterval);
      EXPECT_GE(*timeout, absl::ZeroDuration());
    }
    const absl::Duration until =
        timeout ? monotonic_ + *timeout : absl::InfiniteDuration();
    for (;;) {
      if (stop_ || reloads_ > 0) return false;
      // The event whose wall time comes first, on the monotonic clock.
      auto next = events_.end();
      absl::Duration nextAt = absl::InfiniteDuration();
      for (auto e = events_.begin(); e != events_.end(); ++e) {
        const absl::Duration at = monotonic_ + std::max(e->first - wall_, absl::ZeroDuration());
        if (at < nextAt) {
          nextAt = at;
          next = e;
        }
      }
      if (next == events_.end() || nextAt > until) {
        if (!timeout) {
          ADD_FAILURE() << "the daemon waits for ever at " << absl::FormatTime(wall_);
          stop_ = true;
          return false;
        }
        pass(until - monotonic_);
        return true;
      }
      pass(nextAt - monotonic_);
      auto action = std::move(next->second);
      events_.erase(next);
      action();
    }
  }
  bool stopRequested() override { return stop_; }
  bool takeReloadRequest() override {
    if (reloads_ == 0) return false;
    --reloads_;
    return true;
  }

  // When the wall clock reaches `at` during a wait, `action` runs.
  void when(absl::Time at, std::function<void()> action) {
    events_.emplace_back(at, std::move(action));
  }
  // Time passes: both clocks move on.
  void pass(absl::Duration d) {
    wall_ += d;
    monotonic_ += d;
  }
  // The machine sleeps: the wall clock moves on, the monotonic one not.
  void sleep(absl::Duration d) { wall_ += d; }
  // The wall clock is set by hand.
  void setWall(absl::Time t) { wall_ = t; }
  void requestStop() { stop_ = true; }
  void requestReload() { ++reloads_; }
  int sleeps() const { return sleeps_; }

 private:
  absl::Time wall_;
  absl::Duration monotonic_ = absl::Hours(100);
  std::vector<std::pair<absl::Time, std::function<void()>>> events_;
  bool stop_ = false;
  int reloads_ = 0;
  int sleeps_ = 0;
};

ScheduleConfig schedule(int hour, int minute, std::string tz) {
  ScheduleConfig s;
  s.Enabled = true;
  s.Hour = hour;
  s.Minute = minute;
  s.Timezone = std::move(tz);
  return s;
}

// A scenario: the machine starts at `start` (in the schedule's zone) with
// the daemon waiting, `script` sets up what happens to its clock, each run
// takes three minutes, and the daemon is stopped after `runs` runs.
struct Scenario {
  std::string name;
  ScheduleConfig schedule;
  std::string start;
  std::function<void(SimulatedMachine&, const std::string& zone)> script;
  size_t runs;
  std::vector<std::string> runTimes;  // when each run started, in the zone
  std::vector<std::string> lines;     // what the loop logged
};

constexpr absl::Duration kRunLength = absl::Minutes(3);

class ScheduleLoopTest : public ::testing::Test {
 protected:
  // Runs the scenario; returns the start time of each run, in the zone.
  std::vector<std::string> play(const Scenario& s) {
    const std::string& tz = s.schedule.Timezone;
    SimulatedMachine machine(civil(tz, s.start));
    if (s.script) s.script(machine, tz);
    std::vector<std::string> runs;
    Config cfg;
    cfg.Backup.Schedule = s.schedule;
    ScheduleLoop loop(machine, machine, kWallClockCheckInterval, [&](const Config&) -> Status {
      runs.push_back(formatTimestamp(machine.wall(), zone(tz)));
      machine.pass(kRunLength);
      if (runs.size() == s.runs) machine.requestStop();
      return ok();
    });
    loop.run(cfg);
    return runs;
  }

  TempDir dir_;
  ScopedChdir in_{dir_.path()};
};

const char* kBerlin = "Europe/Berlin";
const char* kNewYork = "America/New_York";

std::vector<Scenario> scenarios() {
  return {
      {"OnTime",
       schedule(2, 0, kBerlin),
       "2026-01-01 01:00:00",
       nullptr,
       2,
       {"2026-01-01 02:00:00", "2026-01-02 02:00:00"},
       {"[daemon] 下次执行时间: 2026-01-01 02:00:00 (等待 1h0m0s)",
        "[daemon] 开始执行定时备份...",
        "[daemon] 下次执行时间: 2026-01-02 02:00:00 (等待 23h57m0s)",
        "[daemon] 开始执行定时备份...",
        "[daemon] 下次执行时间: 2026-01-03 02:00:00 (等待 23h57m0s)",
        "[daemon] 收到停止信号，正在退出..."}},
      // Asleep from 01:30:20 to 09:00:00: the run starts at the next reading
      // of the wall clock, 40 seconds after waking, once; the next day's run
      // is on time.
      {"SevenHoursLate",
       schedule(2, 0, kBerlin),
       "2026-01-01 01:00:00",
       [](SimulatedMachine& m, const std::string& tz) {
         m.when(civil(tz, "2026-01-01 01:30:20"), [&m] {
           m.sleep(absl::Hours(7) + absl::Minutes(29) + absl::Seconds(40));
         });
       },
       2,
       {"2026-01-01 09:00:40", "2026-01-02 02:00:00"},
       {"[daemon] 下次执行时间: 2026-01-01 02:00:00 (等待 1h0m0s)",
        "[schedule] 错过计划时间 2026-01-01 02:00:00（设备休眠），现在开始备份，延迟 7小时0分钟",
        "[daemon] 开始执行定时备份...",
        "[daemon] 下次执行时间: 2026-01-02 02:00:00 (等待 16h56m20s)",
        "[daemon] 开始执行定时备份...",
        "[daemon] 下次执行时间: 2026-01-03 02:00:00 (等待 23h57m0s)",
        "[daemon] 收到停止信号，正在退出..."}},
      // Three days asleep: one run on waking, not one per missed day.
      {"ThreeDaysLate",
       schedule(2, 0, kBerlin),
       "2026-01-01 01:00:00",
       [](SimulatedMachine& m, const std::string& tz) {
         m.when(civil(tz, "2026-01-01 01:30:20"), [&m] {
           m.sleep(absl::Hours(3 * 24 + 7) + absl::Minutes(29) + absl::Seconds(40));
         });
       },
       2,
       {"2026-01-04 09:00:40", "2026-01-05 02:00:00"},
       {"[daemon] 下次执行时间: 2026-01-01 02:00:00 (等待 1h0m0s)",
        "[schedule] 错过计划时间 2026-01-01 02:00:00（设备休眠），现在开始备份，延迟 "
        "3天7小时0分钟",
        "[daemon] 开始执行定时备份...",
        "[daemon] 下次执行时间: 2026-01-05 02:00:00 (等待 16h56m20s)",
        "[daemon] 开始执行定时备份...",
        "[daemon] 下次执行时间: 2026-01-06 02:00:00 (等待 23h57m0s)",
        "[daemon] 收到停止信号，正在退出..."}},
      // After the day's run the clock is set back two hours and passes 02:00
      // again: no second run that day, and the plan stands (nothing is
      // announced again).
      {"SetBackTwoHoursAfterARun",
       schedule(2, 0, kBerlin),
       "2026-01-01 01:59:00",
       [](SimulatedMachine& m, const std::string& tz) {
         m.when(civil(tz, "2026-01-01 02:10:00"), [&m] { m.sleep(-absl::Hours(2)); });
       },
       2,
       {"2026-01-01 02:00:00", "2026-01-02 02:00:00"},
       {"[daemon] 下次执行时间: 2026-01-01 02:00:00 (等待 1m0s)",
        "[daemon] 开始执行定时备份...",
        "[daemon] 下次执行时间: 2026-01-02 02:00:00 (等待 23h57m0s)",
        "[daemon] 开始执行定时备份...",
        "[daemon] 下次执行时间: 2026-01-03 02:00:00 (等待 23h57m0s)",
        "[daemon] 收到停止信号，正在退出..."}},
      // Set back before the day's run has happened: the run time is
      // computed again and announced again, and today's run happens.
      {"SetBackBeforeTheDaysRun",
       schedule(2, 0, kBerlin),
       "2026-01-01 03:00:00",
       [](SimulatedMachine& m, const std::string& tz) {
         m.when(civil(tz, "2026-01-01 03:10:00"), [&m] { m.sleep(-absl::Hours(2)); });
       },
       1,
       {"2026-01-01 02:00:00"},
       {"[daemon] 下次执行时间: 2026-01-02 02:00:00 (等待 23h0m0s)",
        "[daemon] 下次执行时间: 2026-01-01 02:00:00 (等待 50m0s)",
        "[daemon] 开始执行定时备份...",
        "[daemon] 下次执行时间: 2026-01-02 02:00:00 (等待 23h57m0s)",
        "[daemon] 收到停止信号，正在退出..."}},
      // Set forward across midnight, the run still ahead: it stays where it
      // was, and runs on time.
      {"ForwardAcrossMidnightBeforeTheRun",
       schedule(2, 0, kBerlin),
       "2026-01-01 23:00:00",
       [](SimulatedMachine& m, const std::string& tz) {
         m.when(civil(tz, "2026-01-01 23:30:00"),
                [&m, tz] { m.setWall(civil(tz, "2026-01-02 01:30:00")); });
       },
       1,
       {"2026-01-02 02:00:00"},
       {"[daemon] 下次执行时间: 2026-01-02 02:00:00 (等待 3h0m0s)",
        "[daemon] 开始执行定时备份...",
        "[daemon] 下次执行时间: 2026-01-03 02:00:00 (等待 23h57m0s)",
        "[daemon] 收到停止信号，正在退出..."}},
      // Set forward across midnight past the run: it starts late, once, and
      // the next is the same evening's.
      {"ForwardAcrossMidnightPastTheRun",
       schedule(23, 30, kBerlin),
       "2026-01-01 23:00:00",
       [](SimulatedMachine& m, const std::string& tz) {
         m.when(civil(tz, "2026-01-01 23:10:20"),
                [&m, tz] { m.setWall(civil(tz, "2026-01-02 00:40:00")); });
       },
       2,
       {"2026-01-02 00:40:40", "2026-01-02 23:30:00"},
       {"[daemon] 下次执行时间: 2026-01-01 23:30:00 (等待 30m0s)",
        "[schedule] 错过计划时间 2026-01-01 23:30:00（设备休眠），现在开始备份，延迟 1小时10分钟",
        "[daemon] 开始执行定时备份...",
        "[daemon] 下次执行时间: 2026-01-02 23:30:00 (等待 22h46m20s)",
        "[daemon] 开始执行定时备份...",
        "[daemon] 下次执行时间: 2026-01-03 23:30:00 (等待 23h57m0s)",
        "[daemon] 收到停止信号，正在退出..."}},
      // 2026-03-08 skips 02:00-03:00 in New York: the 02:30 run of that day
      // is at the earlier reading of the skipped time, 01:30 EST, and the
      // days around it keep 02:30.
      {"DaylightSavingGapDay",
       schedule(2, 30, kNewYork),
       "2026-03-07 02:00:00",
       nullptr,
       3,
       {"2026-03-07 02:30:00", "2026-03-08 01:30:00", "2026-03-09 02:30:00"},
       {"[daemon] 下次执行时间: 2026-03-07 02:30:00 (等待 30m0s)",
        "[daemon] 开始执行定时备份...",
        "[daemon] 下次执行时间: 2026-03-08 01:30:00 (等待 22h57m0s)",
        "[daemon] 开始执行定时备份...",
        "[daemon] 下次执行时间: 2026-03-09 02:30:00 (等待 23h57m0s)",
        "[daemon] 开始执行定时备份...",
        "[daemon] 下次执行时间: 2026-03-10 02:30:00 (等待 23h57m0s)",
        "[daemon] 收到停止信号，正在退出..."}},
      // 2026-11-01 has 01:30 twice in New York: one run, at the first.
      {"DaylightSavingRepeatedHour",
       schedule(1, 30, kNewYork),
       "2026-10-31 01:00:00",
       nullptr,
       3,
       {"2026-10-31 01:30:00", "2026-11-01 01:30:00", "2026-11-02 01:30:00"},
       {"[daemon] 下次执行时间: 2026-10-31 01:30:00 (等待 30m0s)",
        "[daemon] 开始执行定时备份...",
        "[daemon] 下次执行时间: 2026-11-01 01:30:00 (等待 23h57m0s)",
        "[daemon] 开始执行定时备份...",
        "[daemon] 下次执行时间: 2026-11-02 01:30:00 (等待 24h57m0s)",
        "[daemon] 开始执行定时备份...",
        "[daemon] 下次执行时间: 2026-11-03 01:30:00 (等待 23h57m0s)",
        "[daemon] 收到停止信号，正在退出..."}},
  };
}

TEST_F(ScheduleLoopTest, Scenarios) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    const size_t before = testing::loggedLines().size();
    EXPECT_THAT(play(s), ElementsAreArray(s.runTimes));
    auto lines = testing::loggedLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_THAT(lines, ElementsAreArray(s.lines));
  }
}

// A failed run is logged by the loop, and the next day's run still comes.
TEST_F(ScheduleLoopTest, AFailedRunIsLoggedAndTheNextStillComes) {
  SimulatedMachine machine(civil(kBerlin, "2026-01-01 01:59:30"));
  Config cfg;
  cfg.Backup.Schedule = schedule(2, 0, kBerlin);
  int runs = 0;
  ScheduleLoop loop(machine, machine, kWallClockCheckInterval, [&](const Config&) -> Status {
    machine.pass(kRunLength);
    if (++runs == 2) machine.requestStop();
    return std::unexpected(Error("上传失败: 连接被拒绝"));
  });
  loop.run(cfg);
  EXPECT_THAT(testing::loggedLines(),
              ElementsAre("[daemon] 下次执行时间: 2026-01-01 02:00:00 (等待 30s)",
                          "[daemon] 开始执行定时备份...",
                          "[error] 定时备份执行失败: 上传失败: 连接被拒绝",
                          "[daemon] 下次执行时间: 2026-01-02 02:00:00 (等待 23h57m0s)",
                          "[daemon] 开始执行定时备份...",
                          "[error] 定时备份执行失败: 上传失败: 连接被拒绝",
                          "[daemon] 下次执行时间: 2026-01-03 02:00:00 (等待 23h57m0s)",
                          "[daemon] 收到停止信号，正在退出..."));
}

// The order of what ended a wait, and the readings of the clocks.
class WaitForWakeTest : public ::testing::Test {
 protected:
  SimulatedMachine machine_{civil(kBerlin, "2026-01-01 01:00:00")};
  TempDir dir_;
  ScopedChdir in_{dir_.path()};
};

TEST_F(WaitForWakeTest, PendingRequestsComeFirstInTheirOrder) {
  const absl::Time past = machine_.wall() - absl::Minutes(1);
  machine_.requestReload();
  // A reload pending with the deadline gone by: the reload goes first (the
  // clock is not read before it), then the timer.
  EXPECT_EQ(waitForWake(machine_, machine_, past), Wake::Reload);
  EXPECT_EQ(waitForWake(machine_, machine_, past), Wake::Timer);
  // A stop goes before everything and stays.
  machine_.requestReload();
  machine_.requestStop();
  EXPECT_EQ(waitForWake(machine_, machine_, past), Wake::Stop);
  EXPECT_EQ(waitForWake(machine_, machine_, std::nullopt), Wake::Stop);
  EXPECT_EQ(machine_.sleeps(), 0);
}

TEST_F(WaitForWakeTest, TheDeadlineIsReachedOnTheWallClockNeverBefore) {
  const absl::Time deadline = machine_.wall() + absl::Minutes(5) + absl::Milliseconds(1);
  EXPECT_EQ(waitForWake(machine_, machine_, deadline), Wake::Timer);
  EXPECT_EQ(machine_.wall(), deadline);
  // One reading a minute, then the rest.
  EXPECT_EQ(machine_.sleeps(), 6);
}

TEST_F(WaitForWakeTest, AJumpOfTheWallClockEndsTheWait) {
  const absl::Time start = machine_.wall();
  struct Case {
    const char* name;
    absl::Duration jump;
    Wake wake;
  } cases[] = {
      {"small steps are not jumps", absl::Seconds(5), Wake::Timer},
      {"forward", absl::Seconds(6), Wake::ClockMoved},
      {"back", -absl::Seconds(6), Wake::ClockMoved},
      {"forward past the deadline", absl::Hours(2), Wake::Timer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.setWall(start);
    const absl::Time deadline = start + absl::Hours(1);
    machine_.when(start + absl::Seconds(30), [this, jump = c.jump] { machine_.sleep(jump); });
    EXPECT_EQ(waitForWake(machine_, machine_, deadline), c.wake);
    if (c.wake == Wake::ClockMoved) {
      // Seen at the first reading after the jump.
      EXPECT_EQ(machine_.wall(), start + absl::Minutes(1) + c.jump);
    }
  }
}

// The alarm on the simulated machine: the last success 49 hours ago goes
// off at the daemon's start, once; not again within a day (a failed run in
// between), again after it; and a run that succeeds clears it for the two
// days after.
TEST_F(ScheduleLoopTest, AlarmWhenBackupsStopSucceeding) {
  const absl::Time start = civil(kBerlin, "2026-01-01 01:00:00");
  SimulatedMachine machine(start);
  auto success = [](absl::Time end) {
    RunRecord r;
    r.start = end - kRunLength;
    r.end = end;
    r.trigger = "daemon";
    r.outcome = "done";
    ASSERT_TRUE(writeRunRecords(r));
  };
  const absl::Time lastSuccess = start - absl::Hours(49);
  success(lastSuccess);

  Config cfg;
  cfg.Backup.Schedule = schedule(2, 0, kBerlin);
  int runs = 0;
  ScheduleLoop loop(machine, machine, kWallClockCheckInterval, [&](const Config&) -> Status {
    machine.pass(kRunLength);
    // The first day's run fails; from the second day on they succeed.
    if (++runs < 2) return std::unexpected(Error("上传失败"));
    success(machine.wall());
    return ok();
  });
  std::vector<absl::Time> raisedAt;
  std::vector<std::string> messages;
  BackupAlarm alarm(machine, [&](const NotifyConfig& notify, const std::string& message) {
    EXPECT_EQ(notify.AlertAfterHours, 48);
    raisedAt.push_back(machine.wall());
    messages.push_back(message);
  });
  loop.onClockCheck([&](const Config& current) { alarm.check(current); });
  machine.when(start + absl::Hours(3 * 24 + 4), [&] { machine.requestStop(); });
  loop.run(cfg);

  EXPECT_EQ(runs, 4);
  ASSERT_EQ(raisedAt.size(), 2u);
  EXPECT_EQ(raisedAt[0], start);
  // The first reading of the clock a day later.
  EXPECT_GE(raisedAt[1], start + kAlarmRepeat);
  EXPECT_LE(raisedAt[1], start + kAlarmRepeat + kWallClockCheckInterval);
  EXPECT_EQ(messages[0], "超过 48 小时没有成功的备份 (最近一次: " + formatTimestamp(lastSuccess) + ")");
  EXPECT_EQ(messages[1], messages[0]);
}

TEST_F(ScheduleLoopTest, AlarmWithoutAnySuccessWaitsForTheDaemonsAge) {
  const absl::Time start = civil(kBerlin, "2026-01-01 01:00:00");
  SimulatedMachine machine(start);
  Config cfg;
  cfg.Backup.Schedule = schedule(2, 0, kBerlin);
  cfg.Notify.AlertAfterHours = 5;
  ScheduleLoop loop(machine, machine, kWallClockCheckInterval,
                    [&](const Config&) -> Status { return ok(); });
  std::vector<absl::Time> raisedAt;
  std::vector<std::string> messages;
  BackupAlarm alarm(machine, [&](const NotifyConfig&, const std::string& message) {
    raisedAt.push_back(machine.wall());
    messages.push_back(message);
  });
  loop.onClockCheck([&](const Config& current) { alarm.check(current); });
  machine.when(start + absl::Hours(10), [&] { machine.requestStop(); });
  loop.run(cfg);
  ASSERT_EQ(raisedAt.size(), 1u);
  EXPECT_GE(raisedAt[0], start + absl::Hours(5));
  EXPECT_LE(raisedAt[0], start + absl::Hours(5) + kWallClockCheckInterval);
  EXPECT_EQ(messages[0], "超过 5 小时没有成功的备份 (最近一次: 无记录)");

  // An age of 0 turns the alarm off.
  cfg.Notify.AlertAfterHours = 0;
  BackupAlarm off(machine, [&](const NotifyConfig&, const std::string&) { ADD_FAILURE(); });
  machine.pass(absl::Hours(1000));
  off.check(cfg);
}

}  // namespace
}  // namespace ostrel
