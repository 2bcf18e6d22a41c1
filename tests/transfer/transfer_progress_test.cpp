/*
 * Checks how transfer progress becomes log lines, from pacing to the printed text. Tables of steps
 * drive a ProgressPacer with a hand-moved clock, so rates and remaining times can be compared
 * exactly. A ProgressCounter wrapped round a pacer is then fed from several threads, and once with
 * an empty transfer. Lines go to a callback that stores them, except in the last test, where
 * ProgressPrinter turns given lines into log text and no pacing is involved.
 */
#include "cloud/transfer_progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "transfer/log_capture.h"

namespace ostrel {
namespace {

using testing::captureLog;
using TimePoint = std::chrono::steady_clock::time_point;

// A clock that moves only when the test says so.
struct FakeClock {
  // Starts an hour past the clock's epoch, so no reading is a zero time point.
  TimePoint now{std::chrono::hours(1)};
  // The returned function keeps a pointer to this object, so the FakeClock must stay in place and
  // outlive the pacer that reads it.
  ProgressClock clock() {
    return [this] { return now; };
  }
  void advance(absl::Duration d) { now += absl::ToChronoNanoseconds(d); }
};

// What a pacer is told, once the clock has moved on by `ms`.
struct Step {
  // Update reports progress, Finish reports the end of the transfer, and Start begins a new count
  // from `done`.
  enum Kind { Update, Finish, Start } kind;
  int64_t ms;  // the clock moves on by this much first
  // The running total so far, not an increment; ProgressCounter::add, by contrast, takes
  // increments.
  int64_t done;
};

// The expected line. The total is left out because it is checked against the case's own.
struct Want {
  int64_t done, rate;
  absl::Duration eta;
};

TEST(ProgressPacer, MakesLinesByItsRules) {
  using enum FirstLine;
  const absl::Duration kSecond = absl::Seconds(1);
  // Rates are whole bytes per second, rounded down, and the remaining time follows from the
  // rounded rate. In the case where no byte moves for long, 500 bytes over 65.001 s give 7, and
  // the 8500 bytes left at 7 per second give 1214.285714285 s.
  struct Case {
    const char* name;
    FirstLine first;
    int64_t total;
    std::vector<Step> steps;
    // Empty when the steps must make no line.
    std::vector<Want> want;
  } cases[] = {
      {"the first bytes make a line at once, as one second's worth",
       AtFirstBytes,
       10000,
       {{Step::Update, 0, 1000}, {Step::Update, 500, 2000}, {Step::Update, 499, 3000}},
       {{1000, 1000, absl::Seconds(9)}}},
      {"then one line per interval, its rate over the real span",
       AtFirstBytes,
       10000,
       {{Step::Update, 0, 1000},
        {Step::Update, 999, 2000},
        {Step::Update, 1, 3000},
        {Step::Update, 500, 4000},
        {Step::Update, 1500, 5000}},
       {{1000, 1000, absl::Seconds(9)},
        {3000, 2000, absl::Milliseconds(3500)},
        {5000, 1000, absl::Seconds(5)}}},
      {"the interval rule waits one interval for the first line",
       AfterInterval,
       10000,
       {{Step::Update, 0, 1000},
        {Step::Update, 999, 2000},
        {Step::Update, 1, 4000},
        {Step::Update, 1000, 6000}},
       {{4000, 4000, absl::Milliseconds(1500)}, {6000, 2000, absl::Seconds(2)}}},
      {"no line while no byte moves, however long",
       AtFirstBytes,
       10000,
       {{Step::Update, 0, 1000},
        {Step::Update, 5000, 1000},
        {Step::Update, 60000, 1000},
        {Step::Update, 1, 1500}},
       {{1000, 1000, absl::Seconds(9)}, {1500, 7, absl::Nanoseconds(1214285714285)}}},
      {"the interval rule makes no line for a start without bytes",
       AfterInterval,
       10000,
       {{Step::Update, 3000, 0}, {Step::Update, 3000, 0}},
       {}},
      {"the last line comes at once and only once",
       AtFirstBytes,
       3000,
       {{Step::Update, 0, 1000},
        {Step::Finish, 250, 3000},
        {Step::Finish, 5000, 3000},
        {Step::Update, 5000, 3000}},
       {{1000, 1000, absl::Seconds(2)}, {3000, 8000, absl::ZeroDuration()}}},
      {"a transfer done in its first bytes makes one line",
       AtFirstBytes,
       3000,
       {{Step::Finish, 0, 3000}},
       {{3000, 3000, absl::ZeroDuration()}}},
      {"an empty transfer makes one line of nothing",
       AfterInterval,
       0,
       {{Step::Finish, 0, 0}},
       {{0, 0, absl::ZeroDuration()}}},
      {"the interval rule's last line before the first interval spans the start",
       AfterInterval,
       3000,
       {{Step::Update, 100, 1000}, {Step::Finish, 400, 3000}},
       {{3000, 6000, absl::ZeroDuration()}}},
      {"a new start: the next bytes make a line at once, counted from there",
       AtFirstBytes,
       10000,
       {{Step::Update, 0, 1000},
        {Step::Update, 1000, 4000},
        {Step::Start, 100, 4000},
        {Step::Update, 100, 4500},
        {Step::Update, 100, 5000}},
       {{1000, 1000, absl::Seconds(9)},
        {4000, 3000, absl::Seconds(2)},
        {4500, 500, absl::Seconds(11)}}},
      {"a new start under the interval rule waits an interval again",
       AfterInterval,
       10000,
       {{Step::Update, 1000, 1000},
        {Step::Start, 500, 1000},
        {Step::Update, 900, 2000},
        {Step::Update, 100, 3000}},
       {{1000, 1000, absl::Seconds(9)}, {3000, 2000, absl::Milliseconds(3500)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the pacer, as are the lines, so that both are still alive whenever the pacer
    // uses them.
    FakeClock clock;
    std::vector<ProgressLine> lines;
    // Built before the first step moves the clock, so a first span under the interval rule counts
    // from here: 3000 bytes finished after 100 + 400 ms make 6000 per second.
    ProgressPacer pacer(
        c.total, kSecond, c.first, [&](const ProgressLine& l) { lines.push_back(l); },
        clock.clock());
    for (const Step& s : c.steps) {
      // The clock moves before the call, so the call sees the new time: steps of 0, 500 and 499 ms
      // end 1 ms short of a second line.
      clock.advance(absl::Milliseconds(s.ms));
      switch (s.kind) {
        case Step::Update:
          pacer.update(s.done);
          break;
        case Step::Finish:
          pacer.finish(s.done);
          break;
        case Step::Start:
          pacer.start(s.done);
          break;
      }
    }
    // Stops the test on a mismatch, since the loop below indexes both vectors by the same
    // position.
    ASSERT_EQ(lines.size(), c.want.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(lines[i].done, c.want[i].done);
      EXPECT_EQ(lines[i].total, c.total);
      EXPECT_EQ(lines[i].rate, c.want[i].rate);
      EXPECT_EQ(lines[i].eta, c.want[i].eta);
    }
  }
}

// Workers on many threads at once, with a clock that moves on every reading:
// every byte is counted, the lines only rise, and the last line, at the
// total, comes exactly once and last.
TEST(ProgressCounter, WorkersAddTogetherAndTheLastLineComesOnce) {
  constexpr int kThreads = 8;
  constexpr int kAdds = 2000;
  // 8 threads times 2000 adds of 3 bytes, 48000 in all, so the total is met exactly by the last
  // add.
  constexpr int64_t kTotal = int64_t{kThreads} * kAdds * 3;
  std::atomic<int64_t> ticks{0};
  std::vector<ProgressLine> lines;  // written under the counter's lock
  // Each reading moves the clock on by 250 µs, so the 1 ms interval passes after four readings,
  // however the threads are scheduled.
  ProgressCounter counter(ProgressPacer(
      kTotal, absl::Milliseconds(1), FirstLine::AtFirstBytes,
      [&](const ProgressLine& l) { lines.push_back(l); },
      [&] { return TimePoint{} + std::chrono::microseconds(ticks.fetch_add(250)); }));
  {
    std::vector<std::thread> workers;
    for (int i = 0; i < kThreads; ++i) {
      workers.emplace_back([&] {
        for (int n = 0; n < kAdds; ++n) counter.add(3);
      });
    }
    // Joining first lets the checks below read `lines` without the counter's lock.
    for (std::thread& t : workers) t.join();
  }
  EXPECT_EQ(counter.done(), kTotal);
  ASSERT_GE(lines.size(), 2u);
  // Strictly less, so a repeated line fails as well as one out of order.
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_LT(lines[i - 1].done, lines[i].done) << i;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const ProgressLine& l) { return l.done == kTotal; }),
            1);
  EXPECT_EQ(lines.back().done, kTotal);

  // Later adds of nothing, and a restart, make no second last line.
  counter.restart();
  counter.add(0);
  EXPECT_EQ(lines.back().done, kTotal);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const ProgressLine& l) { return l.done == kTotal; }),
            1);
}

// No clock is passed in, and none is needed: the line has to come without waiting for the
// one-second interval.
TEST(ProgressCounter, EmptyTransferIsCompleteAtOnce) {
  std::vector<ProgressLine> lines;
  ProgressCounter counter(ProgressPacer(0, absl::Seconds(1), FirstLine::AfterInterval,
                                        [&](const ProgressLine& l) { lines.push_back(l); }));
  // Adding nothing already reaches a total of 0, so this call alone must make the closing line,
  // with a rate of 0.
  counter.add(0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].done, 0);
  EXPECT_EQ(lines[0].rate, 0);
}

TEST(ProgressPrinter, LogsItsFormatAtItsLevel) {
  auto lines = captureLog([] {
    ProgressPrinter download("download", transferFormat("下载进度"));
    // 1215000000 of 2700000000 is 45%, and sizes use decimal units. The remaining time is printed
    // as given, 124 s becoming 2m4s.
    download({1215000000, 2700000000, 12000000, absl::Seconds(124)});
    // A total of 0 must print as 0% rather than be divided by, and the remaining time becomes a
    // dash.
    download({0, 0, 0, absl::ZeroDuration()});
    // A custom format supplies only the text; the bracketed tag in front comes from the printer's
    // first argument.
    ProgressPrinter other("backup", [](const ProgressLine& l) {
      return "已压缩 " + std::to_string(l.done) + " 字节";
    });
    other({42, 0, 0, absl::ZeroDuration()});
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[download] 下载进度:  45% (1.2 GB/2.7 GB) 12 MB/s ETA 2m4s",
                       "[download] 下载进度:   0% (0 B/0 B) 0 B/s ETA -",
                       "[backup] 已压缩 42 字节",
                   }));
}

}  // namespace
}  // namespace ostrel
