// Network faults during an upload against the COS test server: a connection
// that stops moving, a damaged object an earlier attempt left behind, a
// Complete whose answer comes too late or whose connection the server closed,
// a cancelled run, and the multipart uploads a killed run left open.

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cloud/cos_transport.h"
#include "cloud/crc64.h"
#include "cloud/http_transport.h"
#include "cloud/retention.h"
#include "cloud/upload.h"
#include "core/cancel.h"
#include "core/clock.h"
#include "gmock/gmock.h"
#include "support/pattern_bytes.h"
#include "transfer/transfer_cos_fixture.h"

namespace ostrel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::linesStartingWith;
using ::testing::StartsWith;

const char* const kKey = "backup/backup-20250101-020000.tar.zst";

class UploadFaultTest : public TransferCosTest {
 protected:
  void SetUp() override {
    TransferCosTest::SetUp();
    useShortLimits();
    data_ = testing::patternBytes(3 * 1000 * 1000 + 5);
    testing::writeTextFile(file_, data_);
  }

  std::vector<std::string> warnings() { return linesStartingWith(logged(), "[warn] "); }
  void useLargeArchive();

  Result<UploadReceipt> uploadInParts(const CancelToken& cancel = {}) {
    const upload_internal::UploadPlan plan{true, 1 << 20, 3};
    return upload_internal::uploadMultipart(*client_, file_, kKey,
                                            static_cast<int64_t>(data_.size()), plan,
                                            absl::Seconds(1), nullptr, nullptr, cancel);
  }

  testing::TempDir files_;
  std::string file_ = files_ / "backup-20250101-020000.tar.zst";
  std::string data_;
};

// More than the loopback connection's buffers hold, so that the stall is
// seen while the body is still going out.
void UploadFaultTest::useLargeArchive() {
  data_ = testing::patternBytes(24 * 1000 * 1000);
  testing::writeTextFile(file_, data_);
}

TEST_F(UploadFaultTest, AStallOnTheFirstConnectionIsRetried) {
  useLargeArchive();
  cos_.stallNext("PUT", 1, 2'000'000);
  auto result = uploadToCOS(*client_, file_, kKey);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(cos_.readObject(kKey), data_);
  EXPECT_THAT(warnings(), ElementsAre("[warn] 上传失败，准备重试（第 1/3 次，500ms 后重试）："
                                      "请求 COS 失败: 传输停滞超过 2 秒"));
}

TEST_F(UploadFaultTest, AStallOnEveryConnectionFailsAfterThreeAttempts) {
  useLargeArchive();
  cos_.stallNext("PUT", 3, 2'000'000);
  const auto start = std::chrono::steady_clock::now();
  auto result = uploadToCOS(*client_, file_, kKey);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "上传文件到 COS 失败（已重试 3 次）：请求 COS 失败: 传输停滞超过 2 秒");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(pauses_.size(), 2u);
  EXPECT_FALSE(cos_.hasObject(kKey));
}

TEST_F(UploadFaultTest, ADamagedAttemptThenTwoResetsLeavesNoObject) {
  cos_.damageNext("PUT", 1);
  cos_.resetNext("PUT", 2);
  auto result = uploadToCOS(*client_, file_, kKey);
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(cos_.hasObject(kKey));
  EXPECT_EQ(cos_.requests("HEAD").size(), 1u);
  EXPECT_EQ(warnings().back(), std::string("[warn] 已删除 COS 上已损坏的文件: ") + kKey);
}

TEST_F(UploadFaultTest, ACompleteAnsweredTooLateIsCheckedAndCounts) {
  // COS assembles the object but answers after the limit; the retry finds no
  // upload to complete, and the object tells that the archive is whole.
  cos_.delayHeadersNext("POST", absl::Seconds(4), 1, "uploadId");
  auto result = uploadInParts();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(result->crc64.has_value());
  EXPECT_EQ(*result->crc64, crc64Update(0, data_.data(), data_.size()));
  EXPECT_EQ(cos_.readObject(kKey), data_);
  EXPECT_TRUE(cos_.multipartUploads().empty());
  EXPECT_EQ(linesStartingWith(logged(), "[upload] COS 上的文件与本地归档的 CRC64 一致: ").size(),
            1u);
  EXPECT_EQ(logged().back(), "[upload] 文件上传完成");
}

TEST_F(UploadFaultTest, ACompleteOnAConnectionTheServerClosedIsSentAgain) {
  // The server takes the whole Complete on the connection the parts went
  // over, then closes it unanswered: libcurl sends the request again on a
  // new connection, which needs the body from its start.
  cos_.closeNext("POST", 1, "uploadId");
  auto result = uploadInParts();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(cos_.readObject(kKey), data_);
  EXPECT_THAT(warnings(), ::testing::IsEmpty());  // no attempt of the upload failed
  std::vector<std::pair<int, std::string>> completes;
  for (const auto& r : cos_.requests("POST")) {
    if (r.query.starts_with("uploadId=")) completes.emplace_back(r.status, r.note);
  }
  EXPECT_THAT(completes, ElementsAre(std::pair<int, std::string>{0, "fault=close"},
                                     std::pair<int, std::string>{200, ""}));
}

TEST_F(UploadFaultTest, ACancelledUploadStopsAtOnceAndAbortsItsParts) {
  // Cancelled while the second part is on its way: no retry, the upload is
  // aborted (Abort goes out although the run is cancelled).
  // The program's own minute-long stall limit, so that only the cancel ends the parts.
  auto client = createCOSClient(cos_.config());
  ASSERT_TRUE(client.has_value());
  client_ = *client;
  cos_.stallNext("PUT", 4, 500'000);
  const CancelToken cancel = CancelToken::create();
  std::thread canceller([this, &cancel] {
    // The parts have reached the server when its connections are open.
    while (cos_.requests("CONNECT").size() < 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    cancel.cancel();
  });
  auto result = uploadInParts(cancel);
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(ErrorKind::Cancelled)) << result.error().message();
  EXPECT_TRUE(pauses_.empty());
  EXPECT_TRUE(cos_.multipartUploads().empty());
  EXPECT_FALSE(cos_.hasObject(kKey));
}

TEST_F(UploadFaultTest, CleanUpAgainstACosThatNeverAnswersIsBoundedAndSaysWhatIsTrue) {
  // After the last attempt the object is looked at and, as it cannot be
  // checked, deleted: against a COS that takes each request and never
  // answers, within the clean-up's own limits rather than the program's
  // minute per request.
  auto client = createCOSClient(cos_.config());
  ASSERT_TRUE(client.has_value());
  cos_.stallNext("HEAD", 1);
  cos_.stallNext("DELETE", 1);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(upload_internal::keepIfWhole(**client, kKey, 0));
  EXPECT_LE(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_THAT(warnings(), ElementsAre(std::string("[warn] 无法检查 COS 上的文件: ") + kKey,
                                      StartsWith(std::string("[warn] 删除 COS 上无法检查的文件 ") +
                                                 kKey + " 失败: 请求 COS 失败: 请求在 ")));
}

TEST_F(UploadFaultTest, UploadsOpenForADayAreAbortedYoungerOnesKept) {
  auto stale = client_->initiateMultipartUpload(kKey);
  ASSERT_TRUE(stale.has_value()) << stale.error().message();
  ASSERT_TRUE(client_->initiateMultipartUpload("backup/notes.txt").has_value());
  ASSERT_TRUE(client_->initiateMultipartUpload("other/backup-20250101-020000.tar.zst"));

  ASSERT_TRUE(abortStaleUploads(*client_, "backup/", currentTime() + absl::Hours(1)));
  EXPECT_EQ(cos_.multipartUploads().size(), 3u);
  ASSERT_TRUE(abortStaleUploads(*client_, "backup/", currentTime() + absl::Hours(25)));
  EXPECT_THAT(
      cos_.multipartUploads(),
      ::testing::UnorderedElementsAre("backup/notes.txt", "other/backup-20250101-020000.tar.zst"));
  EXPECT_THAT(linesStartingWith(logged(), "[cleanup] "),
              ElementsAre("[cleanup] 已取消 0 个超过 24 小时未完成的分块上传",
                          "[cleanup] 已取消 1 个超过 24 小时未完成的分块上传"));
}

}  // namespace
}  // namespace ostrel
