// The multipart upload (limits lowered through the two test variables)
// against the COS test server over real HTTPS.

#include <string>
#include <vector>

#include "cloud/retention.h"
#include "cloud/upload.h"
#include "gmock/gmock.h"
#include "support/pattern_bytes.h"
#include "transfer/transfer_cos_fixture.h"

namespace ostrel {
namespace {

using ::testing::HasSubstr;
using testing::linesStartingWith;
using ::testing::StartsWith;

// The time in this name, 2025-01-01 02:00:00, is what retention reads as the object's age, so the
// last test can expire an object that was uploaded a moment ago.
const char* const kKey = "backup/backup-20250101-020000.tar.zst";
constexpr size_t kMiB = size_t{1} << 20;

// The method alone is not enough, since sending the whole file in one request is a PUT too; only a
// part carries partNumber in its query.
bool isUploadPart(const testing::CosRequestRecord& r) {
  return r.method == "PUT" && r.query.find("partNumber=") != std::string::npos;
}

class MultipartTest : public TransferCosTest {
 protected:
  // Threshold and part size are both 1048576 bytes, so the test file is over the limit and is cut
  // at each full MiB. The variables stay set as long as limits_ lives, which covers the whole test
  // body.
  MultipartTest()
      : limits_(
            {{"OSTREL_TEST_MULTIPART_THRESHOLD", "1048576"}, {"OSTREL_TEST_PART_SIZE", "1048576"}},
            {}) {}

  void SetUp() override {
    TransferCosTest::SetUp();
    // 9 * 1048576 + 12345 = 9449529 bytes: nine full parts and a tenth of 12345 bytes. The size
    // appears in progress lines as 9.4 MB, counted in units of 1000 * 1000.
    data_ = testing::patternBytes(9 * kMiB + 12345);  // ten parts, the last a small one
    testing::writeTextFile(file_, data_);
  }

  // With number 0 all part requests are returned, failed attempts included; otherwise only those
  // for that part, so the size of the result is the number of times it was sent.
  std::vector<testing::CosRequestRecord> parts(int number = 0) {
    std::vector<testing::CosRequestRecord> out;
    for (auto& r : cos_.requests("PUT")) {
      if (!isUploadPart(r)) continue;
      // The closing "&" keeps part 1 from matching part 10 as well. Comparing with 0 requires
      // partNumber to be the first field of the query.
      if (number != 0 && r.query.find("partNumber=" + std::to_string(number) + "&") != 0) continue;
      out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> warnings() { return linesStartingWith(logged(), "[warn] "); }
  std::vector<int> percents() {
    std::vector<int> out;
    for (const auto& line : linesStartingWith(logged(), "[upload] 进度: ")) {
      // The percentage is padded to three characters, and stoi skips the leading spaces: "  7"
      // gives 7, "100" gives 100.
      out.push_back(std::stoi(line.substr(std::string("[upload] 进度: ").size(), 3)));
    }
    return out;
  }

  testing::ScopedEnv limits_;
  testing::TempDir files_;
  // Built from files_, so it has to be declared after it: members are initialised in declaration
  // order.
  std::string file_ = files_ / "backup-20250101-020000.tar.zst";
  std::string data_;
};

TEST_F(MultipartTest, StoresTheArchiveExactlyWithPartsInFlightTogether) {
  cos_.setLatency(absl::Milliseconds(100));  // keeps each part open long enough to be seen
  auto result = uploadToCOS(*client_, file_, kKey);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(cos_.readObject(kKey), data_);
  EXPECT_TRUE(cos_.multipartUploads().empty());

  auto sent = parts();
  ASSERT_EQ(sent.size(), 10u);
  int mostAtOnce = 0;
  // Finds the largest number of parts open at the same time. The overlap only grows when a part
  // starts, so it is enough to count at each start how many intervals cover that moment, the part
  // itself included. With [0,100), [10,110) and [105,200) the counts are 1, 2 and 2, so the result
  // is 2.
  for (const auto& a : sent) {
    int open = 0;
    for (const auto& b : sent) {
      if (b.startedNs <= a.startedNs && a.startedNs < b.endedNs) ++open;
    }
    mostAtOnce = std::max(mostAtOnce, open);
  }
  EXPECT_GE(mostAtOnce, 2);
  EXPECT_LE(mostAtOnce, kPartsInFlight);
  EXPECT_TRUE(cos_.requests("PUT").size() == 10u) << "no single PUT besides the parts";

  auto lines = logged();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "[upload] 开始上传文件: " + file_ + " → " + kKey);
  EXPECT_EQ(lines.back(), "[upload] 文件上传完成");
  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(MultipartTest, PartFailingTwiceIsSentAThirdTime) {
  // Attempts one and two of part 3 fail and the third goes through, which gives three requests but
  // only two warnings and two pauses.
  cos_.failPartNext(3, 2);
  auto result = uploadToCOS(*client_, file_, kKey);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(cos_.readObject(kKey), data_);
  EXPECT_EQ(parts(3).size(), 3u);
  auto warns = warnings();
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_THAT(warns[0],
              StartsWith("[warn] 上传分块 3 失败，准备重试（第 1/3 次，500ms 后重试）："));
  EXPECT_THAT(warns[1], StartsWith("[warn] 上传分块 3 失败，准备重试（第 2/3 次，1s 后重试）："));
  EXPECT_THAT(warns[0], HasSubstr("InternalError"));
  // Comparing the whole list also shows that none of the other nine parts had to pause.
  EXPECT_EQ(pauses_, (std::vector<absl::Duration>{absl::Milliseconds(500), absl::Seconds(1)}));
}

TEST_F(MultipartTest, PartFailingThreeTimesAbortsTheUpload) {
  // Three failures use up the attempts of part 2. The upload must then give up and remove its
  // stored parts with a DELETE naming the uploadId, or they would stay on the server.
  cos_.failPartNext(2, 3);
  auto result = uploadToCOS(*client_, file_, kKey);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(),
              StartsWith("上传文件到 COS 失败（已重试 3 次）：上传分块 2 失败: COS 返回 500"));
  EXPECT_FALSE(cos_.hasObject(kKey));
  EXPECT_TRUE(cos_.multipartUploads().empty());
  auto deletes = cos_.requests("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_THAT(deletes[0].query, StartsWith("uploadId="));
  EXPECT_EQ(deletes[0].status, 204);
  EXPECT_TRUE(linesStartingWith(logged(), "[upload] 文件上传完成").empty());
}

TEST_F(MultipartTest, AbortThatFailsIsLoggedAndTheUploadsErrorStays) {
  cos_.failPartNext(1, 3);
  // These failures hit the clean-up, not the upload: the caller must still get the 500 of part 1,
  // while the 503 goes to the log only.
  cos_.failNext("DELETE", 3, 503);
  auto result = uploadToCOS(*client_, file_, kKey);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(),
              StartsWith("上传文件到 COS 失败（已重试 3 次）：上传分块 1 失败: COS 返回 500"));
  // Abort has the same three attempts as the rest of the upload.
  EXPECT_EQ(cos_.requests("DELETE").size(), 3u);
  EXPECT_EQ(linesStartingWith(logged(), "[warn] 取消分块上传失败，准备重试（第 ").size(), 2u);
  // The ": " after the text picks the final failure line alone, since the two retry lines go on
  // with "，准备重试".
  auto aborts = linesStartingWith(logged(), "[warn] 取消分块上传失败: ");
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_THAT(aborts[0], HasSubstr("COS 返回 503"));
}

TEST_F(MultipartTest, AbortThatFailsOnceIsSentAgain) {
  cos_.failPartNext(1, 3);
  cos_.failNext("DELETE", 1, 503);
  ASSERT_FALSE(uploadToCOS(*client_, file_, kKey).has_value());
  EXPECT_TRUE(cos_.multipartUploads().empty());
  // The shorter start matches retry lines and a final failure line alike, so exactly one match
  // means that the second abort went through.
  EXPECT_THAT(linesStartingWith(logged(), "[warn] 取消分块上传失败"),
              ::testing::ElementsAre(StartsWith(
                  "[warn] 取消分块上传失败，准备重试（第 1/3 次，500ms 后重试）：COS 返回 503")));
}

TEST_F(MultipartTest, DamagedPartIsSentAgain) {
  cos_.damageNext("PUT", 1, 4);
  auto result = uploadToCOS(*client_, file_, kKey);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(cos_.readObject(kKey), data_);
  // The damage shows up as a CRC64 mismatch and is handled like a failed request: the same part
  // goes out once more, the others do not.
  EXPECT_EQ(parts(4).size(), 2u);
  auto warns = warnings();
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], StartsWith("[warn] 上传分块 4 失败，准备重试（第 1/3 次，500ms 后重试）："
                                   "校验失败: 本地 CRC64 "));
}

TEST_F(MultipartTest, DamagedAssemblyFailsTheUpload) {
  cos_.damageNext("POST", 2);  // Initiate takes the first and stores nothing
  auto result = uploadToCOS(*client_, file_, kKey);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(),
              StartsWith("上传文件到 COS 失败（已重试 3 次）：校验失败: 本地 CRC64 "));
  EXPECT_TRUE(linesStartingWith(logged(), "[upload] 文件上传完成").empty());
  // The completed object holds damaged bytes: it is deleted, nothing is left.
  EXPECT_FALSE(cos_.hasObject(kKey));
  EXPECT_TRUE(cos_.multipartUploads().empty());
  auto warns = warnings();
  // The deletion is the only warning, so no retry was logged for the mismatch.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], std::string("[warn] 已删除 COS 上已损坏的文件: ") + kKey);
}

TEST_F(MultipartTest, ProgressRisesToOneHundredPercentOnce) {
  // A 1ms interval makes progress lines frequent enough for the three that are needed below. It
  // takes effect for this test only.
  testing::ScopedEnv often({{"PROGRESS_INTERVAL", "1ms"}}, {});
  cos_.failPartNext(5, 1);  // a part sent again must not count twice
  ASSERT_TRUE(uploadToCOS(*client_, file_, kKey).has_value());
  auto p = percents();
  ASSERT_GE(p.size(), 3u);
  // Equal neighbours are allowed, because several lines can fall within the same percent.
  for (size_t i = 1; i < p.size(); ++i) EXPECT_LE(p[i - 1], p[i]) << i;
  EXPECT_EQ(std::count(p.begin(), p.end(), 100), 1);
  EXPECT_EQ(p.back(), 100);
  auto lines = logged();
  EXPECT_THAT(lines[lines.size() - 2], StartsWith("[upload] 进度: 100% (9.4 MB/9.4 MB) "));
  EXPECT_THAT(lines[lines.size() - 2], ::testing::EndsWith(" ETA -"));
}

TEST_F(MultipartTest, RetentionDeletesAnExpiredMultipartObject) {
  const std::string old = "backup/backup-20200101-000000.tar.zst";
  ASSERT_TRUE(uploadToCOS(*client_, file_, old).has_value());
  ASSERT_TRUE(uploadToCOS(*client_, file_, kKey).has_value());
  // 365000 days reach back almost a thousand years, so even the object named 2020 is newer than
  // the cutoff. With 1 day both names are older than the cutoff, though both objects were only
  // just stored.
  ASSERT_TRUE(deleteExpiredBackups(*client_, cos_.bucket(), "backup/", 36500 * 10).has_value());
  EXPECT_TRUE(cos_.hasObject(old));
  ASSERT_TRUE(deleteExpiredBackups(*client_, cos_.bucket(), "backup/", 1).has_value());
  EXPECT_FALSE(cos_.hasObject(old));
  EXPECT_FALSE(cos_.hasObject(kKey));
}

}  // namespace
}  // namespace ostrel
