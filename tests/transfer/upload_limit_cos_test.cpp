// The upload cap against the COS test server: one token bucket for every
// request of an upload, a single PUT and parts in flight alike.
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "cloud/upload.h"
#include "gtest/gtest.h"
#include "support/cos_server.h"
#include "support/pattern_bytes.h"
#include "transfer/transfer_cos_fixture.h"

namespace ostrel {
namespace {

const char* const kKey = "backup/backup-20250101-020000.tar.zst";
constexpr int64_t kArchiveBytes = 12'000'000;
constexpr int64_t kCap = 4'000'000;

class UploadLimitTest : public TransferCosTest,
                        public ::testing::WithParamInterface<bool /* multipart */> {};

TEST_P(UploadLimitTest, TwelveMegabytesAtFourPerSecondTakeAtLeastTwoAndAHalfSeconds) {
  std::optional<testing::ScopedEnv> parts;
  if (GetParam()) {
    // Twelve 1 MiB parts, four of them in flight at once.
    parts.emplace(std::map<std::string, std::string>{{"OSTREL_TEST_MULTIPART_THRESHOLD", "1048576"},
                                                     {"OSTREL_TEST_PART_SIZE", "1048576"}},
                  std::vector<std::string>{});
  }
  const std::string content = testing::patternBytes(kArchiveBytes);
  testing::writeTextFile(work_ / "a.tar.zst", content);

  const auto start = std::chrono::steady_clock::now();
  auto uploaded = uploadToCOS(*client_, work_ / "a.tar.zst", kKey, {.bytesPerSecond = kCap});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(uploaded) << uploaded.error().message();
  EXPECT_GE(took, std::chrono::milliseconds(2500));
  EXPECT_EQ(cos_.readObject(kKey), content);
  if (GetParam()) {
    EXPECT_GE(cos_.requests("PUT").size(), 12u);
  }

  // The progress lines show the capped rate. Each line but the last covers
  // a second or more; over a second the bytes in flight can add at most
  // their reads' worth to the cap.
  const std::regex rate(R"(\[upload\] 进度: .*\) ([0-9.]+) (B|kB|MB)/s ETA )");
  std::vector<double> rates = loggedRates(rate);
  ASSERT_GE(rates.size(), 3u);
  rates.pop_back();
  for (double r : rates) EXPECT_LE(r, kCap * 1.5);
}

INSTANTIATE_TEST_SUITE_P(SinglePutAndMultipart, UploadLimitTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Multipart" : "SinglePut"; });

}  // namespace
}  // namespace ostrel
