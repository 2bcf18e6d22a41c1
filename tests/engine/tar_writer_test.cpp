// The tar writer formats the common entries itself and leaves the rest to
// libarchive: the bytes must be the ones libarchive alone writes.
#include "engine/tar_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <clocale>
#include <string>
#include <vector>

#include "archive_checks.h"
#include "core/fs.h"
#include "engine/zstd_stream.h"
#include "gtest/gtest.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::TempDir;

// One case of the comparison. The text in what names the case in a failure trace, header goes to
// writeHeader, and content goes to writeData unless it is empty.
struct Entry {
  const char* what;
  TarHeader header;
  std::string content;  // written for regular files; may fall short of the size
};

// The plain header each case starts from. Fields not set here keep TarHeader's defaults, and the
// fixed time keeps the two archives of a case comparable. The size is only declared: nothing ties
// it to the content of the entry, so a case must give both.
TarHeader header(std::string name, mode_t type, int64_t size = 0) {
  TarHeader h;
  h.name = std::move(name);
  h.type = type;
  h.mode = type == S_IFDIR ? 0755 : 0644;
  h.size = size;
  h.mtime = 1'700'000'000;
  return h;
}

// Works on its own copy of the header and returns it, so a case can change a few fields inside the
// initializer list. The change runs before the call returns, so a lambda may capture locals by
// reference.
template <class F>
TarHeader with(TarHeader h, F change) {
  change(h);
  return h;
}

// Cases sit on both sides of the ustar field limits: 100 bytes for a name or link target, 32 for
// an owner name. Order matters in the archive holding all of them: the last entry is a plain one
// that follows entries such as the device.
std::vector<Entry> entries() {
  const std::string n99(99, 'a'), n100(100, 'b'), n101(101, 'c');
  return {
      {"small file", header("a.txt", S_IFREG, 5), "hello"},
      {"empty file", header("empty", S_IFREG, 0), ""},
      {"a whole block", header("block", S_IFREG, 512), std::string(512, 'x')},
      {"content that fell short", header("short", S_IFREG, 700), std::string(300, 'y')},
      {"directory with owner names",
       with(header("d/", S_IFDIR),
            [](TarHeader& h) {
              h.uid = 501;
              h.gid = 20;
              h.userName = "someone";
              h.groupName = "staff";
            }),
       ""},
      {"link", with(header("d/link", S_IFLNK), [](TarHeader& h) { h.linkTarget = "../a.txt"; }),
       ""},
      {"set-id and sticky bits",
       with(header("bits", S_IFREG, 1), [](TarHeader& h) { h.mode = 07755; }), "z"},
      {"name of 99 bytes", header(n99, S_IFREG, 1), "1"},
      {"name of 100 bytes", header(n100, S_IFREG, 1), "2"},
      {"name of 101 bytes", header(n101, S_IFREG, 1), "3"},
      {"long name split at a slash",
       header(std::string(60, 'p') + "/" + std::string(60, 'q'), S_IFREG, 1), "4"},
      {"non-ASCII name", header("中文/文件.txt", S_IFREG, 3), "abc"},
      {"name not valid UTF-8", header("bad\xff\xfe", S_IFREG, 1), "5"},
      {"control character in the name", header("line\nbreak", S_IFREG, 1), "6"},
      {"link target of 100 bytes",
       with(header("long-link", S_IFLNK), [&](TarHeader& h) { h.linkTarget = n100; }), ""},
      {"non-ASCII link target",
       with(header("l2", S_IFLNK), [](TarHeader& h) { h.linkTarget = "目标"; }), ""},
      {"largest six-digit id",
       with(header("id6", S_IFREG, 0),
            [](TarHeader& h) {
              // Octal: 0777777 is 262143, the most that six octal digits hold. The next case,
              // 01000000 or 262144, needs a seventh.
              h.uid = 0777777;
              h.gid = 0777777;
            }),
       ""},
      {"id beyond six digits",
       with(header("id7", S_IFREG, 0), [](TarHeader& h) { h.uid = 01000000; }), ""},
      {"id beyond the field",
       with(header("id9", S_IFREG, 0), [](TarHeader& h) { h.gid = 3'000'000'000; }), ""},
      {"owner name of 31 bytes",
       with(header("u31", S_IFREG, 0), [](TarHeader& h) { h.userName = std::string(31, 'u'); }),
       ""},
      {"owner name of 32 bytes",
       with(header("u32", S_IFREG, 0), [](TarHeader& h) { h.userName = std::string(32, 'u'); }),
       ""},
      {"non-ASCII group name",
       with(header("g", S_IFREG, 0), [](TarHeader& h) { h.groupName = "组"; }), ""},
      {"time before 1970", with(header("old", S_IFREG, 0), [](TarHeader& h) { h.mtime = -1; }), ""},
      {"time beyond eleven digits",
       with(header("far", S_IFREG, 0), [](TarHeader& h) { h.mtime = 077777777777 + 1; }), ""},
      {"largest eleven-digit time",
       with(header("edge", S_IFREG, 0), [](TarHeader& h) { h.mtime = 077777777777; }), ""},
      {"pipe", header("fifo", S_IFIFO), ""},
      {"character device",
       with(header("tty", S_IFCHR), [](TarHeader& h) { h.device = makedev(4, 1); }), ""},
      {"after a libarchive entry, one of ours", header("z-last", S_IFREG, 2), "ok"},
  };
}

// The raw tar of `list` written with `headers`.
std::string writeAll(const std::string& path, const std::vector<Entry>& list,
                     TarWriter::Headers headers) {
  // Truncation matters because the test writes the same path again for every case, and a longer
  // earlier archive would leave its tail behind.
  auto file = openFile(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  EXPECT_TRUE(file.has_value());
  auto zstd = ZstdStream::create(file->get(), path, /*level=*/1, /*workers=*/1);
  EXPECT_TRUE(zstd.has_value());
  auto tw = TarWriter::create(**zstd, headers);
  EXPECT_TRUE(tw.has_value());
  for (const auto& e : list) {
    SCOPED_TRACE(e.what);
    EXPECT_TRUE((*tw)->writeHeader(e.header).has_value());
    // Directories, links and other entries without content get a header only. Content may be
    // shorter than declared, as with 300 bytes for a size of 700, and both modes must then fill
    // the entry alike.
    if (!e.content.empty()) {
      auto n = (*tw)->writeData(e.content);
      EXPECT_TRUE(n.has_value());
    }
  }
  // The tar writer closes first, since what it still has to write passes through the compressor,
  // which must be open until then.
  EXPECT_TRUE((*tw)->close().has_value());
  EXPECT_TRUE((*zstd)->close().has_value());
  return testing::rawTar(path);
}

// Where two tar streams first differ, to keep a failure short.
std::string firstDifference(const std::string& a, const std::string& b) {
  // An empty result means equal, which is what the test expects.
  if (a == b) return "";
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  // If one stream is a prefix of the other, the position is the shorter length. Tar works in
  // 512-byte blocks, so byte 620 is reported as block 1, offset 108, which in a header block is
  // where the uid starts.
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", first difference at byte " + std::to_string(i) + " (block " + std::to_string(i / 512) +
         ", offset " + std::to_string(i % 512) + ")";
}

TEST(TarWriter, OwnHeadersAreTheBytesLibarchiveWrites) {
  // libarchive converts names through the current locale, and a program starts in the "C" locale,
  // which does not cover the non-ASCII names in the list.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  TempDir t;
  const auto list = entries();
  // Each entry alone, so that a difference names its case, then all of them
  // in one archive, so that the hand-over between the two writers shows.
  for (const auto& e : list) {
    SCOPED_TRACE(e.what);
    const std::vector<Entry> one{e};
    // The two modes write to different paths, so the unspecified order in which the arguments are
    // evaluated does not matter.
    EXPECT_EQ(firstDifference(writeAll(t / "own.tar.zst", one, TarWriter::Headers::Own),
                              writeAll(t / "lib.tar.zst", one, TarWriter::Headers::LibarchiveOnly)),
              "");
  }
  // The last write to this path, so the file checked at the end is the full list written with our
  // own headers.
  const std::string own = writeAll(t / "own.tar.zst", list, TarWriter::Headers::Own);
  EXPECT_EQ(
      firstDifference(own, writeAll(t / "lib.tar.zst", list, TarWriter::Headers::LibarchiveOnly)),
      "");
  // zstd, GNU tar and bsdtar read it back.
  (void)testing::verifyArchive(t / "own.tar.zst");
}

}  // namespace
}  // namespace ostrel
