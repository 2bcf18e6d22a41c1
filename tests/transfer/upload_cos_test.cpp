// uploadToCOS against the COS test server over real HTTPS.

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <optional>

#include "cloud/upload.h"
#include "core/fs.h"
#include "gmock/gmock.h"
#include "support/pattern_bytes.h"
#include "transfer/transfer_cos_fixture.h"

namespace ostrel {
namespace {

using ::testing::HasSubstr;
using testing::linesStartingWith;
using testing::patternBytes;
using ::testing::StartsWith;

const char* const kKey = "backup/backup-20250101-020000.tar.zst";

// A progress line taken apart: "[upload] 进度: %3d%% (%s/%s) %s/s ETA %s".
struct ProgressLine {
  int percent = 0;
  // Kept as text, without the "/s" after the rate, so that tests can compare exactly what was
  // printed.
  std::string sent, total, rate, eta;
};

// Accepts digits, optionally a point with exactly one more digit, then a space and a unit. "0 B"
// and "3.0 MB" pass; "3.00 MB" fails because "0 MB" is left as the unit, and ".5 MB" fails for
// want of a leading digit.
bool isSizeText(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i == 0) return false;
  if (i < s.size() && s[i] == '.') {
    if (i + 1 >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i + 1]))) return false;
    i += 2;
  }
  std::string unit = s.substr(i);
  return unit == " B" || unit == " kB" || unit == " MB" || unit == " GB";
}

// Takes the line apart from left to right and returns nullopt as soon as its shape differs.
// "[upload] 进度:  33% (1.0 MB/3.0 MB) 1.5 MB/s ETA 2s" gives 33, "1.0 MB", "3.0 MB", "1.5 MB" and
// "2s".
std::optional<ProgressLine> parseProgressLine(const std::string& line) {
  const std::string head = "[upload] 进度: ";
  // Six more characters are needed for the fixed positions read below: three for the percentage
  // and three for "% (".
  if (!line.starts_with(head) || line.size() < head.size() + 6) return std::nullopt;
  std::string rest = line.substr(head.size());
  std::string pct = rest.substr(0, 3);
  if (rest.substr(3, 3) != "% (") return std::nullopt;
  size_t digits = pct.find_first_not_of(' ');
  // Spaces may only stand in front of the number. After this check stoi gets nothing but digits
  // and cannot throw for a lack of them.
  if (digits == std::string::npos ||
      pct.find_first_not_of("0123456789", digits) != std::string::npos) {
    return std::nullopt;
  }
  ProgressLine p;
  p.percent = std::stoi(pct.substr(digits));
  rest = rest.substr(6);
  size_t slash = rest.find('/'), close = rest.find(") "), per = rest.find("/s ETA ");
  // The order matters as well as the presence: the lengths below are unsigned differences and
  // would wrap round if a later mark stood before an earlier one.
  if (slash == std::string::npos || close == std::string::npos || per == std::string::npos ||
      !(slash < close && close < per)) {
    return std::nullopt;
  }
  p.sent = rest.substr(0, slash);
  p.total = rest.substr(slash + 1, close - slash - 1);
  p.rate = rest.substr(close + 2, per - close - 2);
  // 7 is the length of "/s ETA ".
  p.eta = rest.substr(per + 7);
  if (!isSizeText(p.sent) || !isSizeText(p.total) || !isSizeText(p.rate) || p.eta.empty())
    return std::nullopt;
  return p;
}

class UploadTest : public TransferCosTest {
 protected:
  void SetUp() override {
    TransferCosTest::SetUp();
    // 3,000,000 bytes, shown as "3.0 MB" in the progress lines and expected to go out in a single
    // PUT.
    data_ = patternBytes(3 * 1000 * 1000);
    testing::writeTextFile(file_, data_);
  }

  std::vector<std::string> warnings() { return linesStartingWith(logged(), "[warn] "); }
  std::vector<std::string> progress() { return linesStartingWith(logged(), "[upload] 进度: "); }

  testing::TempDir files_;
  std::string file_ = files_ / "backup-20250101-020000.tar.zst";
  std::string data_;
};

TEST_F(UploadTest, StoresTheFileWithStartProgressAndDoneLines) {
  auto result = uploadToCOS(*client_, file_, kKey);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(cos_.readObject(kKey), data_);
  EXPECT_EQ(cos_.requests("PUT").size(), 1u);

  auto lines = logged();
  // The start line, at least two progress lines and the closing line.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "[upload] 开始上传文件: " + file_ + " → " + kKey);
  EXPECT_EQ(lines.back(), "[upload] 文件上传完成");
  // Between them only progress lines: the first of the attempt, the last at 100%.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    auto p = parseProgressLine(lines[i]);
    ASSERT_TRUE(p.has_value()) << lines[i];
    EXPECT_EQ(p->total, "3.0 MB");
  }
  EXPECT_THAT(lines[lines.size() - 2], StartsWith("[upload] 进度: 100% (3.0 MB/3.0 MB) "));
  EXPECT_THAT(lines[lines.size() - 2], ::testing::EndsWith(" ETA -"));
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(UploadTest, TwoServerErrorsThenSuccess) {
  // Two failed requests and a good one make three PUTs, with a pause after each failure.
  cos_.failNext("PUT", 2);
  auto result = uploadToCOS(*client_, file_, kKey);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(cos_.readObject(kKey), data_);
  EXPECT_EQ(cos_.requests("PUT").size(), 3u);

  auto warns = warnings();
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_THAT(warns[0], StartsWith("[warn] 上传失败，准备重试（第 1/3 次，500ms 后重试）："));
  EXPECT_THAT(warns[1], StartsWith("[warn] 上传失败，准备重试（第 2/3 次，1s 后重试）："));
  EXPECT_THAT(warns[0], HasSubstr("InternalError"));
  EXPECT_EQ(pauses_, (std::vector<absl::Duration>{absl::Milliseconds(500), absl::Seconds(1)}));

  EXPECT_EQ(logged().back(), "[upload] 文件上传完成");
}

TEST_F(UploadTest, ThreeFailuresGiveTheWrappedLastError) {
  // The third failure ends the upload, so there are only two warnings and two pauses: neither
  // announces an attempt that will not come.
  cos_.failNext("PUT", 3);
  auto result = uploadToCOS(*client_, file_, kKey);
  ASSERT_FALSE(result.has_value());
  const Error& err = result.error();
  ASSERT_NE(err.cause(), nullptr);
  // The outer message is a fixed start plus the text of the last attempt's error, which also stays
  // reachable as the cause.
  EXPECT_EQ(err.message(), "上传文件到 COS 失败（已重试 3 次）：" + err.cause()->message());
  EXPECT_THAT(err.cause()->message(), HasSubstr("InternalError"));

  EXPECT_EQ(warnings().size(), 2u);
  EXPECT_EQ(pauses_, (std::vector<absl::Duration>{absl::Milliseconds(500), absl::Seconds(1)}));
  EXPECT_TRUE(linesStartingWith(logged(), "[upload] 文件上传完成").empty());
  EXPECT_EQ(cos_.requests("PUT").size(), 3u);
  EXPECT_FALSE(cos_.hasObject(kKey));
}

TEST_F(UploadTest, ConnectionResetMidBodyIsRetried) {
  // The connection breaks inside the 3,000,000-byte body, so no HTTP answer arrives. This must be
  // retried just like an error status.
  cos_.resetNext("PUT", 1, 1000 * 1000);
  auto result = uploadToCOS(*client_, file_, kKey);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(cos_.readObject(kKey), data_);
  auto warns = warnings();
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], StartsWith("[warn] 上传失败，准备重试（第 1/3 次，500ms 后重试）："));
  EXPECT_EQ(pauses_, std::vector<absl::Duration>{absl::Milliseconds(500)});

  // Each attempt starts its progress afresh: its first line shows the first
  // read's size both as the bytes sent and as the rate.
  auto lines = logged();
  // Index 0 is the start line, so the first attempt's progress begins at 1. A retry's progress
  // begins on the line after its warning, which makes two entries here.
  std::vector<size_t> firsts = {1};
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("[warn] ")) firsts.push_back(i + 1);
  }
  ASSERT_EQ(firsts.size(), 2u);
  for (size_t at : firsts) {
    ASSERT_LT(at, lines.size());
    auto p = parseProgressLine(lines[at]);
    ASSERT_TRUE(p.has_value()) << lines[at];
    EXPECT_EQ(p->sent, p->rate) << lines[at];
  }
}

TEST_F(UploadTest, MissingFileFailsBeforeAnythingIsSent) {
  const std::string missing = files_ / "nope.tar.zst";
  auto result = uploadToCOS(*client_, missing, kKey);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "获取本地文件信息失败: stat " + missing + ": No such file or directory");
  // The file's size is read before the start line is logged, so a missing file leaves no trace in
  // the log.
  EXPECT_TRUE(logged().empty());
  EXPECT_TRUE(cos_.requests("PUT").empty());
}

TEST_F(UploadTest, OpenFailureAtTheSecondAttemptEndsAtOnce) {
  cos_.failNext("PUT", 1);
  // Runs in the pause between the first and second attempt, so the file is there for the first and
  // gone for the second.
  onPause = [this] { ASSERT_EQ(::unlink(file_.c_str()), 0); };
  auto result = uploadToCOS(*client_, file_, kKey);
  ASSERT_FALSE(result.has_value());
  // The message has no "已重试 3 次" start: failing to open the file is not retried, as the single
  // pause and single PUT below confirm.
  EXPECT_EQ(result.error().message(),
            "打开本地文件失败: open " + file_ + ": No such file or directory");
  EXPECT_EQ(warnings().size(), 1u);  // for the first attempt only
  EXPECT_EQ(pauses_.size(), 1u);
  EXPECT_EQ(cos_.requests("PUT").size(), 1u);
}

TEST_F(UploadTest, FileThatShrankIsNeverStoredShort) {
  cos_.failNext("PUT", 1);
  // The size noted at the start, 3,000,000, still holds for later attempts, so reading only
  // 1,000,000 bytes counts as a failure. The next pause cuts the file to the same length again,
  // which changes nothing.
  onPause = [this] { ASSERT_EQ(::truncate(file_.c_str(), 1000 * 1000), 0); };
  auto result = uploadToCOS(*client_, file_, kKey);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(), StartsWith("上传文件到 COS 失败（已重试 3 次）："));
  EXPECT_THAT(result.error().message(),
              HasSubstr("本地文件比开始上传时短: 只读到 1000000 字节，应为 3000000 字节"));
  EXPECT_FALSE(cos_.hasObject(kKey));
}

TEST_F(UploadTest, FileThatGrewIsNeverStoredCut) {
  cos_.failNext("PUT", 1);
  // Adds four bytes at each pause, so a later attempt finds data beyond the 3,000,000 noted at the
  // start. Sending just the first 3,000,000 would store a file cut off at its old end.
  onPause = [this] {
    auto fd = openFile(file_, O_WRONLY | O_APPEND);
    ASSERT_TRUE(fd.has_value());
    ASSERT_TRUE(writeAll(fd->get(), "more").has_value());
  };
  auto result = uploadToCOS(*client_, file_, kKey);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(), HasSubstr("本地文件比开始上传时长: 超过 3000000 字节"));
  EXPECT_FALSE(cos_.hasObject(kKey));
}

TEST_F(UploadTest, UnusableIntervalWarnsOnceAfterTheStartLine) {
  // "abc" is no duration, so the default interval is used and the upload still succeeds. The
  // failed PUT adds a second attempt, which must not repeat the warning.
  testing::ScopedEnv interval({{"PROGRESS_INTERVAL", "abc"}}, {});
  cos_.failNext("PUT", 1);
  ASSERT_TRUE(uploadToCOS(*client_, file_, kKey).has_value());
  auto lines = logged();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[warn] 环境变量 PROGRESS_INTERVAL 格式无效或超出范围(1ms-60s)，使用默认值");
  EXPECT_EQ(linesStartingWith(lines, "[warn] 环境变量").size(),
            1u);  // once per call, not per attempt
}

TEST_F(UploadTest, EmptyFileUploadsWithItsOneLine) {
  testing::writeTextFile(file_, "");
  ASSERT_TRUE(uploadToCOS(*client_, file_, kKey).has_value());
  EXPECT_EQ(cos_.readObject(kKey), "");
  // With a total of 0 there is no share to work out, so the line shows 0% and not 100%, and it
  // appears only once.
  EXPECT_EQ(progress(), std::vector<std::string>{"[upload] 进度:   0% (0 B/0 B) 0 B/s ETA -"});
}

}  // namespace
}  // namespace ostrel
