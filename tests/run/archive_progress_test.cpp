// The archive pass's progress lines on a clock the test moves: none for a
// pass shorter than one interval, then one per interval while content
// moves, held below 100% until the pass is over.
#include "run/archive_progress.h"

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "transfer/log_capture.h"

namespace ostrel {
namespace {

using testing::captureLog;

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  ProgressClock clock() {
    return [this] { return now; };
  }
  void advance(absl::Duration d) { now += absl::ToChronoNanoseconds(d); }
};

TEST(ArchiveProgress, LinesFromOneIntervalOnHeldBelowTheEnd) {
  const int64_t mb = 1000 * 1000;
  FakeClock t;
  std::vector<std::string> lines = captureLog([&] {
    ArchiveProgress p(absl::Seconds(1), t.clock());
    p.passStarted(10 * mb);
    p.contentStored(2 * mb);  // no line before one interval has passed
    t.advance(absl::Milliseconds(999));
    p.contentStored(2 * mb);
    t.advance(absl::Milliseconds(1));
    p.contentStored(1 * mb);  // 5 MB in the first second
    t.advance(absl::Seconds(1));
    p.contentStored(5 * mb + 500);  // the size pass counted less than there is
    t.advance(absl::Seconds(2));
    p.passEnded();
    p.passEnded();  // once
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[backup] 压缩进度:  50% (5.0 MB/10 MB) 5.0 MB/s ETA 1s",
                       "[backup] 压缩进度:  99% (10 MB/10 MB) 5.0 MB/s ETA -",
                       "[backup] 压缩进度: 100% (10 MB/10 MB) 0 B/s ETA -",
                   }));
}

TEST(ArchiveProgress, APassShorterThanOneIntervalPrintsNothing) {
  FakeClock t;
  EXPECT_TRUE(captureLog([&] {
                ArchiveProgress p(absl::Seconds(1), t.clock());
                p.passStarted(1000);
                p.contentStored(1000);
                t.advance(absl::Milliseconds(900));
                p.passEnded();
              }).empty());
  // Longer than one interval, but every byte came early: only the last line.
  EXPECT_EQ(captureLog([&] {
              ArchiveProgress p(absl::Seconds(1), t.clock());
              p.passStarted(1000);
              p.contentStored(1000);
              t.advance(absl::Seconds(3));
              p.passEnded();
            }),
            (std::vector<std::string>{"[backup] 压缩进度: 100% (1.0 kB/1.0 kB) 333 B/s ETA -"}));
}

}  // namespace
}  // namespace ostrel
