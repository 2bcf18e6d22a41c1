// The part size of an upload made while the archive is written.

#include <cstdint>

#include "cloud/stream_parts.h"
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
