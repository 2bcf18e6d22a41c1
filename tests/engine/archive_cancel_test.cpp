// The archiver stops when its cancel token is cancelled: in the size pass,
// between entries and inside a large file; the partial archive goes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine/archive.h"
#include "gtest/gtest.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrel::testing {
namespace {

TEST(ArchiveCancel, TheSizePassEndsWithTheCancellation) {
  TempDir t;
  for (int i = 0; i < 50; ++i) writeTextFile(t / ("f" + std::to_string(i)), "x");
  const CancelToken cancel = CancelToken::create();
  cancel.cancel();
  for (int threads : {1, kSizePassThreads}) {
    SCOPED_TRACE(threads);
    auto size = calculateDirSize(t.path(), ExcludeRules(), threads, cancel);
    ASSERT_FALSE(size.has_value());
    EXPECT_TRUE(size.error().is(ErrorKind::Cancelled)) << size.error().message();
  }
}

TEST(ArchiveCancel, CancelledBeforeTheArchiveIsWrittenNothingIsMade) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "src").c_str(), 0755), 0);
  writeTextFile(t / "src/a.txt", "a");
  const CancelToken cancel = CancelToken::create();
  const std::string out = t / "out.tar.zst";
  // Cancelled once the size pass is over.
  auto archived = compressData(
      t / "src", out,
      [&](int64_t) {
        cancel.cancel();
        return ok();
      },
      ExcludeRules(), {}, cancel);
  ASSERT_FALSE(archived.has_value());
  EXPECT_TRUE(archived.error().is(ErrorKind::Cancelled)) << archived.error().message();
  EXPECT_FALSE(pathExists(out));
}

TEST(ArchiveCancel, ALargeFileStopsBetweenItsPieces) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "src").c_str(), 0755), 0);
  // Zeros without a block on disk: seconds of archiving, unless the copy of
  // its content stops.
  const int fd = ::open((t / "src/zeros.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{6} << 30), 0);
  ::close(fd);
  // One frame, and the seekable layout's frames on their workers.
  for (bool seekable : {false, true}) {
    SCOPED_TRACE(seekable ? "seekable" : "one frame");
    const CancelToken cancel = CancelToken::create();
    const std::string out = t / "out.tar.zst";
    std::thread canceller([&] {
      // The archive file is made once the size pass is over.
      while (!pathExists(out)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cancel.cancel();
    });
    ArchiveTuning tuning;
    tuning.seekable = seekable;
    auto archived = compressData(
        t / "src", out, [](int64_t) { return ok(); }, ExcludeRules(), {}, cancel, tuning);
    canceller.join();
    ASSERT_FALSE(archived.has_value());
    EXPECT_TRUE(archived.error().is(ErrorKind::Cancelled)) << archived.error().message();
    EXPECT_FALSE(pathExists(out));
  }
}

}  // namespace
}  // namespace ostrel::testing
