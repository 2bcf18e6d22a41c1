// The pieces below compressData, in this process: file content that changes
// size while it is copied, the size pass, and the texts built from numbers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>

#include "archive_checks.h"
#include "core/fs.h"
#include "engine/archive.h"
#include "engine/archive_text.h"
#include "engine/tar_entry.h"
#include "engine/tar_writer.h"
#include "engine/zstd_stream.h"
#include "fixture_tree.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::TempDir;

// Each case is stored twice: read as it is written ("<name>"), and read
// ahead of the writer ("<name>.ahead"), after which the file changes again.
// Both must come out the same, with the same error.
TEST(RegularFileEntry, ContentThatChangedSizeKeepsTheArchiveReadable) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  struct Case {
    const char* name;
    std::string content;   // what the file holds when it is read
    int64_t recordedSize;  // what its metadata said before
    std::string stored;    // "" and no file: the entry is left out
    const char* error;     // "" for none
    bool gone = false;     // removed before it is read
  } const cases[] = {
      {"unchanged", "abcd", 4, "abcd", ""},
      {"shrank", "abcd", 10, std::string("abcd") + std::string(6, '\0'),
       "拷贝文件内容失败: 文件在读取时变小: 记录大小 10 字节，只读到 4 字节，其余已用零字节补齐"},
      {"grew", "abcdefgh", 3, "abc", "拷贝文件内容失败: 文件在读取时变大: 只存入了记录的 3 字节"},
      // The read that completes the content asks for a byte more; where the
      // copy buffer has no room for it, one more read tells.
      {"grew by one byte", "abcd", 3, "abc",
       "拷贝文件内容失败: 文件在读取时变大: 只存入了记录的 3 字节"},
      {"empty that grew", "a", 0, "", "拷贝文件内容失败: 文件在读取时变大: 只存入了记录的 0 字节"},
      {"the copy buffer whole", std::string(262'144, 'w'), 262'144, std::string(262'144, 'w'), ""},
      {"grew past the copy buffer", std::string(262'145, 'y'), 262'144, std::string(262'144, 'y'),
       "拷贝文件内容失败: 文件在读取时变大: 只存入了记录的 262144 字节"},
      {"shrank past the copy buffer", std::string(300'000, 'x'), 700'000,
       std::string(300'000, 'x') + std::string(400'000, '\0'),
       "拷贝文件内容失败: 文件在读取时变小: 记录大小 700000 字节，只读到 300000 "
       "字节，其余已用零字节补齐"},
      {"gone", "", 5, "", "打开文件失败: open SRC/gone: No such file or directory", true},
  };
  TempDir t;
  testing::makeDir(t / "src");
  auto file = openFile(t / "out.tar.zst", O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(file.has_value());
  auto zstd = ZstdStream::create(file->get(), "out.tar.zst");
  ASSERT_TRUE(zstd.has_value());
  auto tw = TarWriter::create(**zstd);
  ASSERT_TRUE(tw.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = t / "src/" + std::string(c.name);
    testing::writeTextFile(path, c.content);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    st.st_size = c.recordedSize;
    if (c.gone) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    std::string wantError = c.error;
    if (auto at = wantError.find("SRC"); at != std::string::npos) {
      wantError.replace(at, 3, t / "src");
    }
    auto added = addRegularFile(**tw, c.name, path, st);
    EXPECT_EQ(added ? std::string() : added.error().message(), wantError);

    FileContent ahead = readFileContent(path, c.recordedSize);
    if (!c.gone) testing::writeTextFile(path, "changed after it was read ahead");
    auto addedAhead = addRegularFile(**tw, std::string(c.name) + ".ahead", path, st, &ahead);
    EXPECT_EQ(addedAhead ? std::string() : addedAhead.error().message(), wantError);
  }
  ASSERT_TRUE((*tw)->close().has_value());
  ASSERT_TRUE((*zstd)->close().has_value());
  ASSERT_TRUE(file->close().has_value());

  testing::verifyArchive(t / "out.tar.zst");
  testing::makeDir(t / "out");
  testing::extractArchive(t / "out.tar.zst", t / "out");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", ".ahead"}) {
      std::string out = t / "out/" + std::string(c.name) + suffix;
      if (c.gone) {
        EXPECT_FALSE(testing::pathExists(out));
      } else {
        EXPECT_EQ(testing::readTextFile(out), c.stored);
      }
    }
  }
}

TEST(CalculateDirSize, AddsRegularFileContentWithoutFollowingLinks) {
  TempDir t;
  testing::makeDir(t / "outside");
  testing::writeTextFile(t / "outside/big", std::string(1000, 'b'));
  testing::makeDir(t / "src/sub/deeper");
  testing::writeTextFile(t / "src/a", "12345");
  testing::writeTextFile(t / "src/sub/b", "123");
  testing::writeTextFile(t / "src/sub/deeper/empty", "");
  testing::makeLink("../outside/big", t / "src/file-link");
  testing::makeLink("../outside", t / "src/dir-link");
  ASSERT_EQ(::link((t / "src/a").c_str(), (t / "src/sub/hard").c_str()), 0);
  testing::makeLink("src", t / "src-link");

  struct Case {
    std::string dir;
    std::string want;  // the size, or the error text
  } const cases[] = {
      {t / "src", "13"},  // a twice (hard link), b, nothing behind the links
      {t / "src/sub/deeper", "0"},
      {t / "src-link", "0"},  // the source itself is a link: not followed
      {t / "src/a", "open " + t / "src/a" + ": Not a directory"},  // a file is not a source
      {t / "missing", "lstat " + t / "missing" + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto size = calculateDirSize(c.dir);
    EXPECT_EQ(size ? std::to_string(*size) : size.error().message(), c.want);
  }
}

TEST(ArchiveTexts, CompressionRatio) {
  struct Case {
    int64_t original, compressed;
    const char* want;
  } const cases[] = {
      {1000, 375, "压缩率: 37.50%"},
      {17, 310, "压缩率: 1823.53%"},  // tar headers outweigh tiny content
      {3, 1, "压缩率: 33.33%"},
      {8, 1, "压缩率: 12.50%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(compressionRatioText(c.original, c.compressed), c.want);
  }
}

TEST(ArchivePaths, RelativePathAndParent) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;  // "!" for an error
  } const cases[] = {
      {"src", "src", "."},    {"src/", "src/a/b", "a/b"}, {"./src", "src/a", "a"},
      {".", "a/b", "a/b"},    {"/", "/etc/x", "etc/x"},   {"../x", "../x/y", "y"},
      {"src", "srcx/a", "!"}, {".", "../a", "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + c.path);
    auto rel = relativePath(c.base, c.path);
    EXPECT_EQ(rel ? *rel : std::string("!"), c.want);
  }
  EXPECT_EQ(parentDir("src/sub/link"), "src/sub");
  EXPECT_EQ(parentDir("link"), ".");
  EXPECT_EQ(parentDir("/link"), "/");
}

}  // namespace
}  // namespace ostrel
