// A seekable archive as the archiver writes it: the standard tools read the
// same tar stream as from one frame, its frames are cut as the rule says,
// its index and seek table agree with the tar stream, and its bytes are the
// same whatever the number of workers.
#include <unistd.h>
#include <zstd.h>

#include <random>
#include <span>
#include <string>

#include "archive_checks.h"
#include "engine/seekable_format.h"
#include "fixture_tree.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/pattern_bytes.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrel::testing {
namespace {

using ::testing::StartsWith;

constexpr int64_t kMiB = 1 << 20;

std::string words(std::mt19937& rng, size_t size) {
  static const char* const kWords[] = {"alpha ", "beta ", "gamma\n", "delta ", "epsilon ",
                                       "zeta ",  "eta ",  "theta ",  "iota\n", "kappa "};
  std::string text;
  while (text.size() < size) text += kWords[rng() % std::size(kWords)];
  text.resize(size);
  return text;
}

// A number field of a tar header (octal, NUL or blank ended).
int64_t octalField(std::string_view field) {
  int64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '7') break;
    v = v * 8 + (c - '0');
  }
  return v;
}

int64_t padded(int64_t n) { return (n + 511) / 512 * 512; }

TEST(SeekableArchive, StandardToolsReadItAndItsTrailerDescribesTheTarStream) {
  TempDir t;
  makeDir(t / "src/many");
  makeDir(t / "src/empty");
  std::mt19937 rng(7);
  // Six MiB of small files, so that frames close between them; a file that
  // spans three frames; a name that needs a pax header.
  for (int i = 0; i < 48; ++i) {
    writeTextFile(t / ("src/many/f" + std::to_string(i)), words(rng, 128 * 1024 + i * 1000));
  }
  writeTextFile(t / "src/big.bin", patternBytes(9 * kMiB + 123));
  writeTextFile(t / ("src/" + std::string(120, 'n') + "-名字"), "pax\n");
  ASSERT_EQ(::symlink("big.bin", (t / "src/link").c_str()), 0);

  struct Run {
    std::string archive;
    bool seekable;
    int workers;
  };
  const Run runs[] = {{"one.tar.zst", false, 2}, {"s1.tar.zst", true, 1}, {"s3.tar.zst", true, 3}};
  for (const Run& r : runs) {
    ProbeOptions o;
    o.seekable = r.seekable;
    o.workers = r.workers;
    auto run = runCompress(t.path(), "src", r.archive, o);
    ASSERT_THAT(run.result, StartsWith("ok ")) << run.rawOut;
  }
  const std::string object = readTextFile(t / "s1.tar.zst");
  EXPECT_TRUE(object == readTextFile(t / "s3.tar.zst")) << "the workers changed the archive";

  // The standard tools: the same tar stream, the same tree, a listing.
  const std::string tar = rawTar(t / "s1.tar.zst");
  EXPECT_TRUE(tar == rawTar(t / "one.tar.zst")) << "the tar stream differs from one frame's";
  verifyArchive(t / "s1.tar.zst");
  EXPECT_EQ(runProcess({"/usr/bin/zstd", "-l", t / "s1.tar.zst"}).status, 0);
  makeDir(t / "x-one");
  makeDir(t / "x-seekable");
  extractArchive(t / "one.tar.zst", t / "x-one");
  extractArchive(t / "s1.tar.zst", t / "x-seekable");
  EXPECT_EQ(runProcess({"/usr/bin/diff", "-r", "--no-dereference", t / "x-one", t / "x-seekable"})
                .status,
            0);

  // The trailer, found from the object's end.
  const std::span<const char> bytes(object);
  const int64_t tableBytes = seekTableFrameSize(bytes).value();
  auto table = decodeSeekTable(bytes.last(tableBytes));
  ASSERT_TRUE(table) << table.error().message();
  const int64_t indexStart = table->compressedBytes();
  auto index = decodeArchiveIndex(
      bytes.subspan(indexStart, bytes.size() - tableBytes - indexStart));
  ASSERT_TRUE(index) << index.error().message();

  // Every frame as listed: its size, its content size and its checksum.
  ASSERT_GE(table->frames.size(), 4u);
  for (size_t i = 0; i < table->frames.size(); ++i) {
    SCOPED_TRACE(i);
    const SeekFrame& f = table->frames[i];
    const auto frame = bytes.subspan(table->compressedStart(i), f.compressedBytes);
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), f.compressedBytes);
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), f.decompressedBytes);
    uint32_t last4 = 0;
    for (int k = 0; k < 4; ++k) {
      last4 |= uint32_t{static_cast<unsigned char>(frame[frame.size() - 4 + k])} << (8 * k);
    }
    EXPECT_EQ(last4, f.checksum);
    // Each frame holds the target at least (all but the last) and at most twice that.
    if (i + 1 < table->frames.size()) {
      EXPECT_GE(f.decompressedBytes, kSeekableFrameTarget);
    }
    EXPECT_LE(f.decompressedBytes, 2 * kSeekableFrameTarget);
  }
  EXPECT_EQ(table->decompressedBytes(), static_cast<int64_t>(tar.size()));
  EXPECT_EQ(index->tarBytes, static_cast<int64_t>(tar.size()));
  EXPECT_EQ(index->endOffset + 1024, index->tarBytes);
  EXPECT_EQ(tar.substr(index->endOffset), std::string(1024, '\0'));

  // One record per entry, in tar's order, each at its first header.
  std::vector<std::string> paths;
  for (const IndexRecord& r : index->entries) paths.push_back(r.path);
  std::vector<std::string> names = archiveNames(t / "s1.tar.zst");
  for (std::string& n : names) {
    if (n.ends_with('/')) n.pop_back();
  }
  EXPECT_EQ(paths, names);
  bool sawPax = false, sawSpanning = false;
  for (size_t i = 0; i < index->entries.size(); ++i) {
    const IndexRecord& r = index->entries[i];
    SCOPED_TRACE(r.path);
    std::string_view header(tar.data() + r.offset, 512);
    if (header[156] == 'x') {  // the pax header first, then the entry's own
      sawPax = true;
      const int64_t paxBytes = padded(octalField(header.substr(124, 12)));
      header = std::string_view(tar.data() + r.offset + 512 + paxBytes, 512);
    } else {
      const std::string name(header.substr(0, 100).data());
      EXPECT_EQ(name, r.type == '5' ? r.path + "/" : r.path);
    }
    EXPECT_EQ(header[156], r.type);
    EXPECT_EQ(octalField(header.substr(124, 12)), r.size);
    EXPECT_EQ(static_cast<uint32_t>(octalField(header.substr(100, 8))), r.mode);
    EXPECT_EQ(octalField(header.substr(136, 12)), r.mtime);
    // An entry of at most the target never crosses a frame; a larger one does.
    const int64_t end =
        i + 1 < index->entries.size() ? index->entries[i + 1].offset : index->endOffset;
    const bool crosses = table->frameHolding(r.offset) != table->frameHolding(end - 1);
    if (end - r.offset <= kSeekableFrameTarget) {
      EXPECT_FALSE(crosses);
    }
    if (r.path == "big.bin") {
      sawSpanning = true;
      EXPECT_TRUE(crosses);
    }
  }
  EXPECT_TRUE(sawPax);
  EXPECT_TRUE(sawSpanning);
}

}  // namespace
}  // namespace ostrel::testing
