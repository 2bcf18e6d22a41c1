/*
 * Checks the progress reporting of an upload in three pieces: settling the interval from an
 * environment value, formatting a progress line, and the reader that counts the file's bytes and
 * decides when a line is due. The first two are judged by the log lines they write. The reader
 * gets a callback instead of the printer, so its tests see the raw numbers it reports; the
 * empty-file test then passes such numbers on to the printer. A reader borrows an open descriptor
 * and is told the file's size up front, and it fails when the file turns out shorter or longer.
 */
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cloud/progress_reader.h"
#include "cloud/upload.h"
#include "cloud/upload_internal.h"
#include "core/fs.h"
#include "gtest/gtest.h"
#include "support/temp_dir.h"
#include "transfer/log_capture.h"

namespace ostrel {
namespace {

using testing::captureLog;

// Length is judged before content: the 21 letters in the table get this warning, not the one about
// the format.
const char* const kTooLong = "[warn] 环境变量 PROGRESS_INTERVAL 过长，使用默认值";
const char* const kOutOfRange =
    "[warn] 环境变量 PROGRESS_INTERVAL 格式无效或超出范围(1ms-60s)，使用默认值";

TEST(ProgressInterval, Settles) {
  // Both ends of the range are allowed: 1ms and 60s pass, 999µs and 60.000000001s don't. A refused
  // value is not moved to the nearest bound; it gives the default of one second.
  struct Case {
    std::optional<std::string> value;
    absl::Duration want;
    const char* warning;  // nullptr: no line at all
  } cases[] = {
      {std::nullopt, absl::Seconds(1), nullptr},
      {"", absl::Seconds(1), nullptr},
      {"1ms", absl::Milliseconds(1), nullptr},
      {"60s", absl::Seconds(60), nullptr},
      {"1m", absl::Seconds(60), nullptr},
      {"250ms", absl::Milliseconds(250), nullptr},
      {"1.5s", absl::Milliseconds(1500), nullptr},
      {"000000000000000250ms", absl::Milliseconds(250), nullptr},  // 20 bytes
      {"0", absl::Seconds(1), kOutOfRange},
      {"-1s", absl::Seconds(1), kOutOfRange},
      {"500us", absl::Seconds(1), kOutOfRange},
      {"999µs", absl::Seconds(1), kOutOfRange},
      {"61s", absl::Seconds(1), kOutOfRange},
      {"60.000000001s", absl::Seconds(1), kOutOfRange},
      {"abc", absl::Seconds(1), kOutOfRange},
      {"5", absl::Seconds(1), kOutOfRange},
      {" 1s", absl::Seconds(1), kOutOfRange},
      {"0000000000000000250ms", absl::Seconds(1), kTooLong},  // 21 bytes
      {"abcdefghijklmnopqrstu", absl::Seconds(1), kTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    absl::Duration got;
    auto lines = captureLog([&] {
      // The view points into the table's string, which outlives the call.
      got = upload_internal::settleProgressInterval(
          c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    });
    EXPECT_EQ(got, c.want);
    if (c.warning == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      // Exactly one line, so a value that is too long must not get the range warning as well.
      EXPECT_EQ(lines, std::vector<std::string>{c.warning});
    }
  }
}

// The arguments are bytes read, total, bytes per second and time left. The percentage is rounded
// down: 2699999999 of 2700000000 shows 99% although both sizes print as 2.7 GB. A total of 0 gives
// 0%, and a time left of zero prints as a dash, while 1 ms prints as 0s.
TEST(ProgressPrinter, Lines) {
  auto lines = captureLog([] {
    upload_internal::printProgress(1215000000, 2700000000, 12000000, absl::Seconds(124));
    upload_internal::printProgress(0, 0, 0, absl::ZeroDuration());
    upload_internal::printProgress(5, 5, 5, absl::ZeroDuration());
    upload_internal::printProgress(2699999999, 2700000000, 999, absl::Milliseconds(1));
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[upload] 进度:  45% (1.2 GB/2.7 GB) 12 MB/s ETA 2m4s",
                       "[upload] 进度:   0% (0 B/0 B) 0 B/s ETA -",
                       "[upload] 进度: 100% (5 B/5 B) 5 B/s ETA -",
                       "[upload] 进度:  99% (2.7 GB/2.7 GB) 999 B/s ETA 0s",
                   }));
}

// The arguments of one progress callback; the fixture collects them in call order.
struct Tick {
  int64_t read, total, rate;
  absl::Duration eta;
};

class ProgressReaderTest : public ::testing::Test {
 protected:
  // A file of `size` bytes, opened for reading.
  Fd makeFile(size_t size) {
    path_ = dir_ / "data";
    testing::writeTextFile(path_, std::string(size, 'x'));
    auto fd = openFile(path_, O_RDONLY);
    EXPECT_TRUE(fd.has_value());
    // Ownership goes to the test, which must keep the Fd open for as long as the reader still has
    // bytes to read.
    return std::move(*fd);
  }

  // The reader gets the bare descriptor and does not own it. The default interval of a minute
  // keeps timed lines out, so a test sees just the first and the last.
  progressReader makeReader(const Fd& fd, int64_t total,
                            absl::Duration interval = absl::Seconds(60)) {
    return newProgressReader(fd.get(), total, interval,
                             [this](int64_t r, int64_t t, int64_t rate, absl::Duration eta) {
                               ticks_.push_back({r, t, rate, eta});
                             });
  }

  // Reads until the end, an error or `limit` calls; returns the bytes seen.
  Result<int64_t> drain(progressReader& p, size_t chunk, int limit = 100000) {
    std::vector<char> buf(chunk);
    int64_t got = 0;
    for (int i = 0; i < limit; ++i) {
      auto c = p.Read(buf.data(), buf.size());
      if (!c) return std::unexpected(c.error());
      // Counted before the end is tested, because the last bytes may arrive together with eof.
      got += static_cast<int64_t>(c->n);
      if (c->eof) return got;
    }
    // A reader that never reports its end fails the test here instead of hanging it.
    ADD_FAILURE() << "no end of data";
    return got;
  }

  testing::TempDir dir_;
  std::string path_;
  std::vector<Tick> ticks_;
};

TEST_F(ProgressReaderTest, FirstAndLastLine) {
  Fd fd = makeFile(100000);
  progressReader p = makeReader(fd, 100000);
  std::vector<char> buf(4096);

  auto first = p.Read(buf.data(), buf.size());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->n, 4096u);
  EXPECT_FALSE(first->eof);
  ASSERT_EQ(ticks_.size(), 1u);
  // The first line's rate is the first read's size (the span counts as 1s).
  EXPECT_EQ(ticks_[0].read, 4096);
  EXPECT_EQ(ticks_[0].total, 100000);
  EXPECT_EQ(ticks_[0].rate, 4096);
  // 95904 bytes left at 4096 a second is 23.4140625 s. Multiplying before dividing keeps the
  // fraction that whole seconds would lose.
  EXPECT_EQ(ticks_[0].eta, absl::Nanoseconds((100000 - 4096) * int64_t{1000000000} / 4096));

  auto rest = drain(p, 4096);
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  // drain starts where the first read stopped, so it sees 95904 bytes, not the whole file.
  EXPECT_EQ(*rest, 100000 - 4096);
  // Nothing in between (the interval is a minute), then the last line.
  ASSERT_EQ(ticks_.size(), 2u);
  EXPECT_EQ(ticks_[1].read, 100000);
  EXPECT_EQ(ticks_[1].total, 100000);
  EXPECT_EQ(ticks_[1].eta, absl::ZeroDuration());
  EXPECT_TRUE(p.finished);

  // After the end: end of data, no line, the file untouched (even closed).
  fd.reset();
  // The descriptor is closed by now, so a reader that still tried to read from it would report an
  // error here.
  for (int i = 0; i < 3; ++i) {
    auto again = p.Read(buf.data(), buf.size());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->n, 0u);
    EXPECT_TRUE(again->eof);
  }
  EXPECT_EQ(ticks_.size(), 2u);
}

TEST_F(ProgressReaderTest, ShortIntervalGivesMoreLines) {
  Fd fd = makeFile(64 * 1024);
  progressReader p = makeReader(fd, 64 * 1024, absl::Milliseconds(1));
  std::vector<char> buf(1024);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(p.Read(buf.data(), buf.size()).has_value());
    // Sleeps at least 2 ms, longer than the 1 ms interval, so a line is due at each read. Eight
    // reads cover 8 of 64 KiB, so none of the eight lines is the closing one.
    usleep(2000);
  }
  EXPECT_EQ(ticks_.size(), 8u);
  EXPECT_EQ(ticks_.back().read, 8 * 1024);
}

TEST_F(ProgressReaderTest, EmptyFileMakesOneLine) {
  Fd fd = makeFile(0);
  progressReader p = makeReader(fd, 0);
  char buf[16];
  auto c = p.Read(buf, sizeof buf);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->n, 0u);
  EXPECT_TRUE(c->eof);
  EXPECT_TRUE(p.finished);
  // The single read is both first and last, and still gives one line, not two.
  ASSERT_EQ(ticks_.size(), 1u);
  EXPECT_EQ(ticks_[0].read, 0);
  EXPECT_EQ(ticks_[0].total, 0);
  // With no bytes read the rate is 0, and the time left must be zero without a division by that
  // rate.
  EXPECT_EQ(ticks_[0].rate, 0);
  EXPECT_EQ(ticks_[0].eta, absl::ZeroDuration());
  ASSERT_TRUE(p.Read(buf, sizeof buf)->eof);
  EXPECT_EQ(ticks_.size(), 1u);

  // The printer turns that into the empty-file line.
  auto lines = captureLog([&] {
    upload_internal::printProgress(ticks_[0].read, ticks_[0].total, ticks_[0].rate, ticks_[0].eta);
  });
  EXPECT_EQ(lines, std::vector<std::string>{"[upload] 进度:   0% (0 B/0 B) 0 B/s ETA -"});
}

TEST_F(ProgressReaderTest, FileShorterThanAnnouncedFails) {
  Fd fd = makeFile(50000);
  progressReader p = makeReader(fd, 100000);
  // The data ends at half the announced size. That has to come back as an error, since a plain eof
  // would pass off a cut body as complete.
  auto got = drain(p, 8192);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "本地文件比开始上传时短: 只读到 50000 字节，应为 100000 字节");
  EXPECT_FALSE(p.finished);
}

TEST_F(ProgressReaderTest, FileLongerThanAnnouncedFails) {
  Fd fd = makeFile(100001);
  progressReader p = makeReader(fd, 100000);
  // One byte over is enough. Had the reader reported eof at 100000 bytes, drain would have
  // returned that count instead of the error.
  auto got = drain(p, 8192);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "本地文件比开始上传时长: 超过 100000 字节");
  EXPECT_FALSE(p.finished);
}

TEST_F(ProgressReaderTest, NeverHandsOutMoreThanAsked) {
  Fd fd = makeFile(10);
  progressReader p = makeReader(fd, 10);
  // Smaller than the file, so the ten bytes need at least four reads, such as 3, 3, 3 and 1.
  char buf[3];
  std::string seen;
  for (;;) {
    auto c = p.Read(buf, sizeof buf);
    ASSERT_TRUE(c.has_value());
    // Checked before the append, which would read past the buffer if the count were too large.
    ASSERT_LE(c->n, sizeof buf);
    seen.append(buf, c->n);
    if (c->eof) break;
  }
  EXPECT_EQ(seen, std::string(10, 'x'));
}

}  // namespace
}  // namespace ostrel
