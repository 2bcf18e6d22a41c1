#pragma once

// The progress lines of a transfer, in three pieces: a counter that the
// workers add their bytes to, the pacer that alone decides when a line is
// due, and the printer that logs it. Lines are made only as bytes move
// (never while the transfer stands still), at most one per interval, and
// once at the end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "absl/time/time.h"

namespace ostrel {

// The figures of one line.
struct ProgressLine {
  int64_t done = 0;    // bytes moved so far
  int64_t total = 0;   // bytes the transfer moves in all
  int64_t rate = 0;    // bytes per second since the previous line
  absl::Duration eta;  // the time left at that rate; zero when unknown or done
};

using ProgressSink = std::function<void(const ProgressLine&)>;
using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;

// When the first line of a transfer (or of a new attempt) comes.
enum class FirstLine {
  // With the first bytes, at once; its rate counts them as one second's worth.
  AtFirstBytes,
  // One interval after the start, like every later line.
  AfterInterval,
};

// Decides when a line is due and works out its figures. One thread at a
// time (ProgressCounter guards it).
class ProgressPacer {
 public:
  // `clock` defaults to the steady clock; tests pass their own.
  ProgressPacer(int64_t total, absl::Duration interval, FirstLine first, ProgressSink sink,
                ProgressClock clock = {});

  // Starts again from `done` bytes: the next line follows the first-line
  // rule and its rate counts from there. The constructor starts from 0.
  void start(int64_t done);
  // `done` bytes have moved: makes a line when bytes moved since the last
  // one and the first-line rule or the interval says it is due.
  void update(int64_t done);
  // The transfer is complete at `done` bytes: makes the last line, whatever
  // the interval and even when no byte moved, once. Later calls do nothing.
  void finish(int64_t done);

  int64_t total() const { return total_; }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  void line(TimePoint now, int64_t done);

  int64_t total_;
  absl::Duration interval_;
  FirstLine first_;
  ProgressSink sink_;
  ProgressClock clock_;
  bool fresh_ = true;   // no line since the start
  TimePoint lastTime_;  // of the last line, or of an AfterInterval start
  int64_t lastDone_ = 0;
  bool finished_ = false;
};

// The bytes of one transfer, added by any number of workers at once. Adding
// is one atomic step; the pacer is then consulted by one worker at a time
// (a worker that finds it busy goes on: the next one sees its bytes too),
// and the count reaching the total makes the last line.
class ProgressCounter {
 public:
  explicit ProgressCounter(ProgressPacer pacer) : pacer_(std::move(pacer)) {}
  ProgressCounter(const ProgressCounter&) = delete;
  ProgressCounter& operator=(const ProgressCounter&) = delete;

  // Counts `n` more bytes (0 is allowed: an empty transfer is complete at
  // once) and makes the line that is then due.
  void add(int64_t n);
  // A new attempt: the count stays, the lines start again by the first-line
  // rule, with their rate counted from here.
  void restart();

  int64_t done() const { return done_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> done_{0};
  std::mutex mutex_;  // guards pacer_
  ProgressPacer pacer_;
};

// Turns a line's figures into its text.
using ProgressFormat = std::function<std::string(const ProgressLine&)>;

// Logs every line it is handed at one level, in one format.
class ProgressPrinter {
 public:
  ProgressPrinter(std::string level, ProgressFormat format)
      : level_(std::move(level)), format_(std::move(format)) {}
  void operator()(const ProgressLine& line) const;

 private:
  std::string level_;
  ProgressFormat format_;
};

// The interval between progress lines that PROGRESS_INTERVAL sets (1s when
// unset; an unusable value logs its warning here and gives 1s). A run
// settles it once for its archive and its upload.
absl::Duration progressIntervalFromEnvironment();

// "<label>: %3d%% (%s/%s) %s/s ETA %s": the percent truncated and right-
// aligned in three columns (0 when the total is 0), then formatSize of done,
// total and rate, and formatDurationShort of the time left.
ProgressFormat transferFormat(std::string label);

}  // namespace ostrel
