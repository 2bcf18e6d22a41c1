// The seekable layout's trailing frames: what is written reads back equal,
// and bytes from the bucket that disagree with themselves are refused.
#include <cstdint>
#include <functional>
#include <string>

#include "engine/seekable_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace ostrel::testing {
namespace {

using ::testing::StartsWith;

// Stores v with its lowest byte first whatever the host's byte order, so setU32(b, 4, 12) leaves
// 12, 0, 0, 0 at bytes 4 to 7. It overwrites in place and never grows the string, so at + 4 must
// not exceed its size.
void setU32(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The eight-byte counterpart of setU32, for the 64-bit fields of the index header; at + 8 must lie
// within the string.
void setU64(std::string& bytes, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A consistent index that the refusal cases below each break in one place, so the offsets must
// keep adding up. With 512-byte headers and content padded to 512, docs/a.txt takes 512 + 1024
// bytes from 512, which puts the next entry at 2048. That one spends 1536 bytes on its pax header,
// pax data and own header, reaching 3584, and the link's header ends at 4096.
ArchiveIndex sampleIndex() {
  ArchiveIndex index;
  index.entries = {
      {.path = "docs", .type = '5', .mode = 0755, .mtime = 1700000000, .size = 0, .offset = 0},
      {.path = "docs/a.txt", .type = '0', .mode = 0644, .mtime = -5, .size = 700, .offset = 512},
      // A pax header before the ustar one: the record points at the pax one.
      {.path = "docs/名字 with spaces", .type = '0', .mode = 0600, .mtime = 0, .size = 0,
       .offset = 2048},
      {.path = "docs/link", .type = '2', .mode = 0777, .mtime = 1, .size = 0, .offset = 3584},
  };
  index.endOffset = 4096;
  // The entries, the 1024 zero bytes that end a tar stream, then padding up to 10240, which is
  // twenty blocks of 512.
  index.tarBytes = 4096 + 1024 + 5120;
  return index;
}

TEST(SeekableFormat, TablesAndIndexesReadBackEqual) {
  // No frames at all, one frame, and three with every field of the middle one at its largest
  // 32-bit value, which shows up any narrowing or sign error.
  const SeekTable tables[] = {
      {},
      {{{100, 4 << 20, 0xDEADBEEF}}},
      {{{9, 1, 0}, {UINT32_MAX, UINT32_MAX, UINT32_MAX}, {4000, 8 << 20, 7}}},
  };
  for (const SeekTable& table : tables) {
    SCOPED_TRACE(table.frames.size());
    const std::string frame = encodeSeekTable(table);
    // An 8-byte frame header, 12 bytes for each frame listed and a 9-byte footer: 17 bytes for the
    // empty table, 53 for three frames.
    EXPECT_EQ(frame.size(), 8 + 12 * table.frames.size() + 9);
    auto size = seekTableFrameSize(frame);
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(*size, static_cast<int64_t>(frame.size()));
    // Only the last 9 bytes count: the footer as fetched with what stands before it.
    EXPECT_EQ(seekTableFrameSize("garbage before" + frame).value_or(-1), *size);
    auto back = decodeSeekTable(frame);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, table);
  }

  // An index without entries must survive the round trip too.
  ArchiveIndex empty;
  empty.tarBytes = 10240;
  for (const ArchiveIndex& index : {sampleIndex(), empty}) {
    SCOPED_TRACE(index.entries.size());
    auto frame = encodeArchiveIndex(index);
    ASSERT_TRUE(frame) << frame.error().message();
    auto back = decodeArchiveIndex(*frame);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, index);
  }
}

TEST(SeekableFormat, TableHelpersFindFramesByTarOffset) {
  const SeekTable table{{{10, 100, 0}, {20, 50, 0}, {5, 1, 0}}};
  EXPECT_EQ(table.compressedStart(1), 10);
  // An index one past the last frame is allowed and gives the total, 10 + 20 + 5.
  EXPECT_EQ(table.compressedStart(3), 35);
  EXPECT_EQ(table.compressedBytes(), 35);
  EXPECT_EQ(table.decompressedStart(2), 150);
  EXPECT_EQ(table.decompressedBytes(), 151);
  // One element more than there are frames: the last is the end of the stream.
  EXPECT_EQ(table.decompressedStarts(), (std::vector<int64_t>{0, 100, 150, 151}));
  // Each frame owns its start but not its end: 99 is in frame 0 and 100 in frame 1. Offset 151
  // equals the total size, so no frame holds it, nor any negative offset.
  const std::pair<int64_t, std::optional<size_t>> cases[] = {
      {-1, std::nullopt}, {0, 0}, {99, 0}, {100, 1}, {149, 1}, {150, 2}, {151, std::nullopt}};
  for (const auto& [offset, frame] : cases) EXPECT_EQ(table.frameHolding(offset), frame) << offset;
}

TEST(SeekableFormat, RefusesTablesThatDisagreeWithThemselves) {
  // 41 bytes: entries at 8 and 20, then the footer at 32, made of the count (size - 9), a flag
  // byte (size - 5) and the magic. The cases below address these places, so a change of layout
  // must move them as well.
  const std::string good = encodeSeekTable({{{100, 200, 1}, {300, 400, 2}}});
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  };
  const Case cases[] = {
      {"footer magic", [](std::string& b) { b.back() ^= 1; }},
      {"no checksums", [](std::string& b) { b[b.size() - 5] = 0; }},
      {"reserved bits", [](std::string& b) { b[b.size() - 5] = static_cast<char>(0x84); }},
      {"count above the bytes", [](std::string& b) { setU32(b, b.size() - 9, 3); }},
      {"count below the bytes", [](std::string& b) { setU32(b, b.size() - 9, 1); }},
      {"frame magic", [](std::string& b) { setU32(b, 0, 0x184D2A50); }},
      {"content size", [](std::string& b) { setU32(b, 4, 12); }},
      {"cut at the front", [](std::string& b) { b.erase(0, 1); }},
      {"empty frame", [](std::string& b) { setU32(b, 8 + 12, 0); }},
      {"footer only", [](std::string& b) { b.erase(0, b.size() - 9); }},
      {"short", [](std::string& b) { b = b.substr(b.size() - 8); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages a fresh copy, so that no earlier damage can cause the refusal.
    std::string bytes = good;
    c.damage(bytes);
    auto table = decodeSeekTable(bytes);
    // This has to stop the test on failure, since error() may not be read from a result that holds
    // a value.
    ASSERT_FALSE(table);
    EXPECT_THAT(table.error().message(), StartsWith("查找表格式错误: "));
  }
  // Nine bytes are enough for a footer, so this refusal comes from the content and not from the
  // length.
  EXPECT_FALSE(seekTableFrameSize(std::string(9, '\0')));
}

TEST(SeekableFormat, RefusesIndexesThatDisagreeWithThemselves) {
  const std::string good = encodeArchiveIndex(sampleIndex()).value();
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;  // on the good frame's bytes
    std::function<void(ArchiveIndex&)> records;  // or on the index encoded
  };
  // Cases that cut or append bytes also rewrite the content size at byte 4 as the new length less
  // the 8-byte frame header. The frame's length then still adds up, and the refusal has to come
  // from what is inside. The record cases go through the encoder instead: a size of 1537 at offset
  // 512, for example, runs past the next entry at 2048.
  const Case cases[] = {
      {"frame magic", [](std::string& b) { setU32(b, 0, kSeekTableMagic); }, {}},
      {"content size", [](std::string& b) { setU32(b, 4, 10); }, {}},
      {"tag", [](std::string& b) { b[9] = 'X'; }, {}},
      {"version", [](std::string& b) { setU32(b, 16, 2); }, {}},
      {"flags", [](std::string& b) { setU32(b, 20, 1); }, {}},
      {"count", [](std::string& b) { setU64(b, 24, 5); }, {}},
      {"huge count", [](std::string& b) { setU64(b, 24, UINT64_MAX); }, {}},
      {"end marker past the stream", [](std::string& b) { setU64(b, 40, 10240); }, {}},
      {"tar bytes unaligned", [](std::string& b) { setU64(b, 32, 10241); }, {}},
      {"raw length", [](std::string& b) { setU64(b, 48, 10); }, {}},
      {"records cut", [](std::string& b) { b.resize(b.size() - 3), setU32(b, 4, b.size() - 8); },
       {}},
      {"bit flipped in records", [](std::string& b) { b[b.size() - 10] ^= 0x10; }, {}},
      {"data after the records",
       [](std::string& b) { b += "xyz", setU32(b, 4, static_cast<uint32_t>(b.size() - 8)); }, {}},
      {"header cut", [](std::string& b) { b.resize(40), setU32(b, 4, 32); }, {}},
      {"offsets not rising", {}, [](ArchiveIndex& i) { i.entries[2].offset = 512; }},
      {"content over the next header", {}, [](ArchiveIndex& i) { i.entries[1].size = 1537; }},
      {"offset unaligned", {}, [](ArchiveIndex& i) { i.entries[3].offset = 3585; }},
      {"last past the end", {}, [](ArchiveIndex& i) { i.endOffset = 3584; }},
      {"empty path", {}, [](ArchiveIndex& i) { i.entries[0].path.clear(); }},
      {"NUL in a path", {}, [](ArchiveIndex& i) { i.entries[1].path[2] = '\0'; }},
      {"mode beyond permissions", {}, [](ArchiveIndex& i) { i.entries[1].mode = 0100644; }},
      {"negative size", {}, [](ArchiveIndex& i) { i.entries[3].size = -1; }},
      {"huge size", {}, [](ArchiveIndex& i) { i.entries[3].size = INT64_MAX; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    // Each case sets one of the two functions and leaves the other empty; calling an empty one
    // would throw.
    if (c.damage) c.damage(bytes);
    if (c.records) {
      ArchiveIndex index = sampleIndex();
      c.records(index);
      // The encoder has to accept these inconsistent records for the decoder to be tested on them;
      // if it returned an error, value() would throw here.
      bytes = encodeArchiveIndex(index).value();
    }
    auto index = decodeArchiveIndex(bytes);
    ASSERT_FALSE(index);
    EXPECT_THAT(index.error().message(), StartsWith("索引格式错误: "));
  }
}

}  // namespace
}  // namespace ostrel::testing
