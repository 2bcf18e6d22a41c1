// The CRC-64 of uploads and the choice between one PUT and a multipart upload.

#include <string>
#include <vector>

#include "cloud/crc64.h"
#include "cloud/upload.h"
#include "cloud/upload_internal.h"
#include "gtest/gtest.h"
#include "support/pattern_bytes.h"

namespace ostrel {
namespace {

using upload_internal::planUpload;
using upload_internal::uploadLimits;
using upload_internal::UploadLimits;

// 64-bit from the start, since a product such as 5 * kGiB does not fit a 32-bit int.
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

TEST(Crc64, MatchesTheStandardCheckValue) {
  EXPECT_EQ(crc64Update(0, "123456789", 9), 0x995DC9BBDF1939FAULL);
  // No bytes leave the start value 0 as it is, so an empty piece changes nothing when pieces are
  // chained.
  EXPECT_EQ(crc64Update(0, "", 0), 0u);
  // Fed in pieces it is the same.
  EXPECT_EQ(crc64Update(crc64Update(0, "1234", 4), "56789", 5), 0x995DC9BBDF1939FAULL);
}

TEST(Crc64, CombinesPartsIntoTheWholeFilesCrc) {
  const std::string data = testing::patternBytes(3 * kMiB + 12345);
  const uint64_t whole = crc64Update(0, data.data(), data.size());
  // Cuts at 0 and at the full size leave one side empty; combining must then give back the other
  // side's CRC.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{7}, size_t{kMiB}, data.size() - 1, data.size()}) {
    const uint64_t a = crc64Update(0, data.data(), cut);
    const uint64_t b = crc64Update(0, data.data() + cut, data.size() - cut);
    // Both CRCs start from 0 on their own, and the length passed is that of the second piece.
    // Swapping the pieces or passing the first one's length gives a wrong result.
    EXPECT_EQ(crc64Combine(a, b, static_cast<int64_t>(data.size() - cut)), whole) << cut;
  }
}

TEST(Crc64, CheckNamesBothValuesAndAcceptsAnAnswerWithoutTheHeader) {
  // Above the largest signed 64-bit number, so the header must be read as unsigned.
  EXPECT_TRUE(checkCrc64(11051210869376104954u, "11051210869376104954").has_value());
  // An absent header counts as nothing to compare, not as a mismatch.
  EXPECT_TRUE(checkCrc64(5, std::nullopt).has_value());
  struct Case {
    const char* answered;
    const char* text;
  } cases[] = {
      {"6", "校验失败: 本地 CRC64 5，COS 返回 6"},
      {"", "校验失败: 本地 CRC64 5，COS 返回 "},
      {"abc", "校验失败: 本地 CRC64 5，COS 返回 abc"},
      {"18446744073709551621", "校验失败: 本地 CRC64 5，COS 返回 18446744073709551621"},
  };
  // 18446744073709551621 is 2^64 + 5: a parser that wraps on overflow would read 5 and accept it.
  // The message repeats the answer as it came, even when it is no number.
  for (const auto& c : cases) {
    auto checked = checkCrc64(5, std::string(c.answered));
    ASSERT_FALSE(checked.has_value()) << c.answered;
    EXPECT_EQ(checked.error().message(), c.text);
  }
}

TEST(UploadPlan, RealLimitsDecideFromTheSizeAlone) {
  const UploadLimits real = uploadLimits(std::nullopt, std::nullopt);
  EXPECT_EQ(real.maxSinglePut, 5 * kGiB);
  EXPECT_EQ(real.partSize, 16 * kMiB);

  EXPECT_FALSE(planUpload(0, real).multipart);
  EXPECT_FALSE(planUpload(5 * kGiB - 1, real).multipart);
  // The limit itself still goes as a single PUT.
  EXPECT_FALSE(planUpload(5 * kGiB, real).multipart);
  auto above = planUpload(5 * kGiB + 1, real);
  ASSERT_TRUE(above.multipart);
  EXPECT_EQ(above.partSize, 16 * kMiB);
  EXPECT_EQ(above.partCount, 321);  // 320 full parts and the one last byte
}

TEST(UploadPlan, PartsGrowSoThatNoUploadNeedsMoreThanTenThousand) {
  const UploadLimits real = uploadLimits(std::nullopt, std::nullopt);
  // 10000 parts of 16 MiB hold 156.25 GiB. One byte more would need part 10001, so the part size
  // grows; 1000 GiB needs at least 103 MiB a part.
  for (int64_t size : {16 * kMiB * 10000, 16 * kMiB * 10000 + 1, 200 * kGiB, 1000 * kGiB}) {
    auto plan = planUpload(size, real);
    ASSERT_TRUE(plan.multipart);
    EXPECT_LE(plan.partCount, kMaxParts) << size;
    EXPECT_GE(plan.partSize, 16 * kMiB) << size;
    EXPECT_EQ(plan.partSize % kMiB, 0) << size;
    EXPECT_GE(plan.partSize * plan.partCount, size) << size;
    // With the line above this pins the count exactly: the parts cover the file, and one part
    // fewer would not, so the last is never empty.
    EXPECT_LT(plan.partSize * (plan.partCount - 1), size) << size;
  }
  EXPECT_EQ(planUpload(16 * kMiB * 10000, real).partSize, 16 * kMiB);
  EXPECT_EQ(planUpload(16 * kMiB * 10000 + 1, real).partSize, 17 * kMiB);
}

TEST(UploadPlan, TestVariablesLowerTheLimits) {
  struct Case {
    std::optional<std::string_view> threshold, partSize;
    int64_t wantThreshold, wantPart;
  } cases[] = {
      {"3000000", "1048576", 3000000, kMiB},
      {"0", "2097152", 0, 2 * kMiB},
      {"1000", "10", 1000, kMiB},  // parts under 1 MiB count as 1 MiB
      {"abc", "-5", 5 * kGiB, 16 * kMiB},
      {"", "7x", 5 * kGiB, 16 * kMiB},
  };
  for (const auto& c : cases) {
    // Each setting falls back to its real limit by itself when it can't be used, while a threshold
    // of 0 is valid and is kept.
    auto limits = uploadLimits(c.threshold, c.partSize);
    EXPECT_EQ(limits.maxSinglePut, c.wantThreshold) << *c.threshold;
    EXPECT_EQ(limits.partSize, c.wantPart) << *c.partSize;
  }
  // Nine full parts and a tenth of 5 bytes.
  auto plan = planUpload(9 * kMiB + 5, uploadLimits("3000000", "1048576"));
  EXPECT_TRUE(plan.multipart);
  EXPECT_EQ(plan.partCount, 10);
}

}  // namespace
}  // namespace ostrel
