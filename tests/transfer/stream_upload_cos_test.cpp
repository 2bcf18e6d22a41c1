// The upload of an archive while it is written, against the COS test server:
// parts held in memory or spooled to files, sent again, given up on or
// abandoned, under the upload cap and the stall limit. Nothing is left in the
// bucket or in the spool directory unless the whole object is.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "cloud/cos_transport.h"
#include "cloud/stream_upload.h"
#include "gmock/gmock.h"
#include "support/pattern_bytes.h"
#include "transfer/transfer_cos_fixture.h"

namespace ostrel {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr int64_t kMiB = int64_t{1} << 20;

class StreamUploadTest : public TransferCosTest {
 protected:
  void SetUp() override {
    TransferCosTest::SetUp();
    useShortLimits();
  }

  // Writes `data` in the pieces a compressor hands on, counting it as the
  // source read; abandons the upload after `abandonAfter` bytes when given.
  Result<UploadReceipt> stream(const std::string& key, const std::string& data,
                               StreamUploadOptions options,
                               std::optional<size_t> abandonAfter = std::nullopt) {
    std::atomic<int64_t> source{0};
    options.sourceDone = &source;
    options.sourceTotal = static_cast<int64_t>(data.size());
    StreamUpload upload(*client_, key, std::move(options));
    for (size_t at = 0; at < data.size(); at += kPiece) {
      if (abandonAfter && at >= *abandonAfter) {
        upload.abandon();
        return std::unexpected(Error("abandoned"));
      }
      const std::span<const char> piece(data.data() + at, std::min(kPiece, data.size() - at));
      source += static_cast<int64_t>(piece.size());
      if (Status written = upload.write(piece); !written) break;
    }
    return upload.finish();
  }

  std::vector<std::string> spooled() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(spool_.path())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  static constexpr size_t kPiece = 64 * 1024;
  testing::TempDir spool_;
};

TEST_F(StreamUploadTest, PartsInMemoryOrSpooledEndWholeOrLeaveNothing) {
  struct Case {
    const char* name;
    bool spooled;
    int refusals;  // of part 2
    bool abandon;
    bool whole;
  } const cases[] = {
      {"memory-retried", false, 2, false, true},
      {"spooled-retried", true, 2, false, true},
      {"memory-given-up", false, 3, false, false},
      {"spooled-given-up", true, 3, false, false},
      {"spooled-abandoned", true, 0, true, false},
  };
  const std::string data = testing::patternBytes(5 * kMiB + 123);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cos_.clearControls();
    if (c.refusals > 0) cos_.failPartNext(2, c.refusals);
    const std::string key = std::string("backup/") + c.name + ".tar.zst";
    StreamUploadOptions options;
    options.partSize = kMiB;
    if (c.spooled) {
      options.partsAtOnce = 2;
      options.spoolDir = spool_.path();
    }
    auto done = stream(key, data, options,
                       c.abandon ? std::optional<size_t>(3 * kMiB) : std::nullopt);
    EXPECT_EQ(done.has_value(), c.whole) << (done ? "" : done.error().message());
    if (c.whole) {
      EXPECT_EQ(cos_.readObject(key), data);
    } else {
      EXPECT_FALSE(cos_.hasObject(key));
    }
    if (c.refusals == 3) {
      EXPECT_THAT(done.error().message(), HasSubstr("上传分块 2 失败: "));
    }
    EXPECT_THAT(cos_.multipartUploads(), IsEmpty());
    EXPECT_THAT(spooled(), IsEmpty());
  }
}

// An archive smaller than one part goes up as one PUT, from its spool file too.
TEST_F(StreamUploadTest, ASpooledArchiveSmallerThanOnePartIsOnePut) {
  const std::string data = testing::patternBytes(300'000);
  StreamUploadOptions options;
  options.partSize = kMiB;
  options.partsAtOnce = 2;
  options.spoolDir = spool_.path();
  auto done = stream("backup/one.tar.zst", data, options);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(cos_.readObject("backup/one.tar.zst"), data);
  EXPECT_TRUE(cos_.requests("POST").empty());
  EXPECT_THAT(spooled(), IsEmpty());
}

// A part's spool file is the owner's alone while it fills, is made for it
// alone (a file of its name already there fails the upload and is left as
// it was), and goes with the upload.
TEST_F(StreamUploadTest, ASpoolFileIsPrivateAndNeverAnotherFile) {
  StreamUploadOptions options;
  options.partSize = kMiB;
  options.partsAtOnce = 2;
  options.spoolDir = spool_.path();
  const std::string half = testing::patternBytes(kMiB / 2);
  const std::string first = spool_ / "upload-part-00001.spool";
  {
    StreamUpload upload(*client_, "backup/private.tar.zst", options);
    ASSERT_TRUE(upload.write(half).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(half.size()));
    upload.abandon();
    EXPECT_THAT(spooled(), IsEmpty());
  }
  testing::writeTextFile(first, "not ours");
  {
    StreamUpload upload(*client_, "backup/taken.tar.zst", options);
    auto written = upload.write(half);
    ASSERT_FALSE(written.has_value());
    EXPECT_THAT(written.error().message(), HasSubstr("创建分块暂存文件失败"));
    auto finished = upload.finish();
    ASSERT_FALSE(finished.has_value());
    // Nothing was sent, so nothing was tried again.
    EXPECT_THAT(finished.error().message(), StartsWith("上传文件到 COS 失败：创建分块暂存文件失败"));
  }
  EXPECT_EQ(testing::readTextFile(first), "not ours");
  EXPECT_FALSE(cos_.hasObject("backup/taken.tar.zst"));
  EXPECT_THAT(cos_.multipartUploads(), IsEmpty());
}

TEST_F(StreamUploadTest, TheUploadCapHoldsForTheStream) {
  constexpr int64_t kCap = 4'000'000;
  const std::string data = testing::patternBytes(12'000'000);
  StreamUploadOptions options;
  options.partSize = kMiB;
  options.upload.bytesPerSecond = kCap;
  options.interval = absl::Seconds(1);
  const auto start = std::chrono::steady_clock::now();
  auto done = stream("backup/capped.tar.zst", data, options);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_GE(took, std::chrono::milliseconds(2500));
  EXPECT_EQ(cos_.readObject("backup/capped.tar.zst"), data);
  // Each line but the last covers a second or more: the capped rate, with
  // at most a read's worth beyond it.
  const std::regex rate(R"(\[upload\] 进度: .* 已上传 \S+ \S+ ([0-9.]+) (B|kB|MB)/s ETA )");
  std::vector<double> rates = loggedRates(rate);
  ASSERT_GE(rates.size(), 3u);
  rates.pop_back();
  for (double r : rates) EXPECT_LE(r, kCap * 1.5);
}

// Parts larger than the loopback connection's buffers hold, so that the
// stall is seen while a part is still going out.
TEST_F(StreamUploadTest, AStalledPartIsSentAgainAndThreeStallsAbortTheUpload) {
  const std::string data = testing::patternBytes(24'000'000);
  StreamUploadOptions options;
  options.partSize = 16 * kMiB;

  cos_.stallNext("PUT", 1, 2'000'000);
  auto retried = stream("backup/stalled-once.tar.zst", data, options);
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(cos_.readObject("backup/stalled-once.tar.zst"), data);
  EXPECT_THAT(logged(), ::testing::Contains(
                            "[warn] 上传分块 1 失败，准备重试（第 1/3 次，500ms 后重试）："
                            "请求 COS 失败: 传输停滞超过 2 秒"));

  cos_.stallNext("PUT", 3, 2'000'000);
  auto failed = stream("backup/stalled.tar.zst", data, options);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "上传文件到 COS 失败（已重试 3 次）：上传分块 1 失败: 请求 COS 失败: 传输停滞超过 2 秒");
  EXPECT_FALSE(cos_.hasObject("backup/stalled.tar.zst"));
  EXPECT_THAT(cos_.multipartUploads(), IsEmpty());
}

}  // namespace
}  // namespace ostrel
