// The part size of an upload made while the archive is written, and its
// progress lines.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cloud/stream_parts.h"
#include "cloud/stream_progress.h"
#include "gtest/gtest.h"

namespace ostrel {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

TEST(StreamPartSize, FollowsTheBoundBetweenTheLeastAndTheMostPart) {
  struct Case {
    int64_t bound;
    int64_t part;
  } const cases[] = {
      {1, 16 * kMiB},
      {100 * kGiB, 16 * kMiB},  // 14.2 MiB wanted: the least part
      {7200 * 16 * kMiB, 16 * kMiB},
      {7200 * 16 * kMiB + 1, 16 * kMiB + 1},  // rounded up, never down
      {1024 * kGiB, 1024 * kGiB / 7200 + 1},
      {7200 * 5 * kGiB, 5 * kGiB},  // the largest bound taken: about 36 TiB
  };
  for (const Case& c : cases) {
    auto part = streamPartSize(c.bound);
    ASSERT_TRUE(part.has_value()) << c.bound;
    EXPECT_EQ(*part, c.part) << c.bound;
    // The planned parts hold the bound with a quarter to spare.
    EXPECT_GE(*part * kStreamPlannedParts, c.bound + c.bound / 4) << c.bound;
  }
}

TEST(StreamPartSize, RefusesABoundThatNeedsPartsAboveTheMost) {
  auto part = streamPartSize(7200 * 5 * kGiB + 1);
  ASSERT_FALSE(part.has_value());
  EXPECT_NE(part.error().message().find("无法边压缩边上传"), std::string::npos);
}

TEST(StreamPartSize, ALoweredLeastPartIsTheFloor) {
  EXPECT_EQ(*streamPartSize(10 * kMiB, kMiB), kMiB);
  EXPECT_EQ(*streamPartSize(1, 0), 1);
}

TEST(StreamPartSize, DoublesBeyondThePlannedPartsUpToTheMost) {
  EXPECT_EQ(streamPartSizeAt(16 * kMiB, 1), 16 * kMiB);
  EXPECT_EQ(streamPartSizeAt(16 * kMiB, 9000), 16 * kMiB);
  EXPECT_EQ(streamPartSizeAt(16 * kMiB, 9001), 32 * kMiB);
  EXPECT_EQ(streamPartSizeAt(16 * kMiB, 10000), 32 * kMiB);
  EXPECT_EQ(streamPartSizeAt(3 * kGiB, 9001), 5 * kGiB);
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// The lines of a streamed upload on a clock that moves only when told: the
// cadence, the held 99, and the rate of the bytes uploaded.
TEST(StreamProgress, LinesFollowTheSourceAndTheUploadedBytes) {
  using TimePoint = std::chrono::steady_clock::time_point;
  TimePoint now{};
  std::atomic<int64_t> source{0};
  std::atomic<int64_t> sent{0};
  std::vector<std::string> lines;
  StreamProgress progress(&source, 1'000'000, sent, absl::Seconds(1),
                          [&](const std::string& l) { lines.push_back(l); }, [&] { return now; });
  struct Step {
    int ms;  // the clock moves on by this much
    int64_t source;
    int64_t sent;
    const char* line;  // nullptr: none due
  } const steps[] = {
      {500, 100'000, 0, nullptr},  // within the first interval
      {500, 250'000, 200'000, "进度:  25% (源 250 kB/1.0 MB) 已上传 200 kB 200 kB/s ETA 3s"},
      {1000, 250'000, 200'000, nullptr},  // nothing moved
      // The source read whole, the upload still going: 99, not 100.
      {1000, 1'000'000, 600'000, "进度:  99% (源 1.0 MB/1.0 MB) 已上传 600 kB 200 kB/s ETA -"},
      {1000, 1'000'000, 900'000, "进度:  99% (源 1.0 MB/1.0 MB) 已上传 900 kB 300 kB/s ETA -"},
  };
  for (const Step& s : steps) {
    now += std::chrono::milliseconds(s.ms);
    source = s.source;
    sent = s.sent;
    const size_t before = lines.size();
    progress.tick();
    if (s.line == nullptr) {
      EXPECT_EQ(lines.size(), before) << lines.back();
    } else {
      ASSERT_EQ(lines.size(), before + 1) << s.line;
      EXPECT_EQ(lines.back(), s.line);
    }
  }
  sent = 1'100'000;
  now += std::chrono::milliseconds(100);
  progress.finish();
  progress.finish();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.back(), "进度: 100% (源 1.0 MB/1.0 MB) 已上传 1.1 MB 2.0 MB/s ETA -");
}

}  // namespace
}  // namespace ostrel
