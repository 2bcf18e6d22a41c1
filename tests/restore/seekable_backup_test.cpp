// Seekable backups ([backup] seekable = true) through the real binary and
// the COS test server: written to tmp/ or uploaded as written, plain or
// encrypted, they open with the standard tools and restore whole; a seek
// table or an index that disagrees with the frames fails verify and restore.
#include <unistd.h>

#include <span>
#include <string>

#include "absl/strings/str_format.h"
#include "core/config.h"
#include "crypto/age_keys.h"
#include "engine/seekable_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "restore/restore_fixture.h"
#include "support/pattern_bytes.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;

// Frames of 64 KiB: a small source makes many.
const std::map<std::string, std::string> kSmallFrames = {{"OSTREL_TEST_FRAME_TARGET", "65536"}};

// A seekable object cut into its parts.
struct Trailer {
  // Lists the data frames alone, so its compressedBytes() is also the offset where the index
  // starts.
  SeekTable table;
  ArchiveIndex index;
  std::string data;  // the data frames
};

// Cuts from the back, as the object is laid out data frames, index, seek table. The table's frame
// is measured from the object's end, its frame sizes add up to the index's start, and the index is
// what lies between. With 1000 bytes of data and a 60-byte table in a 1200-byte object, the index
// is the 140 bytes from 1000 on. The object must be plain and whole: value() does not return on a
// failed decode.
Trailer splitObject(const std::string& object) {
  const std::span<const char> bytes(object);
  Trailer t;
  const int64_t tableBytes = seekTableFrameSize(bytes).value();
  t.table = decodeSeekTable(bytes.last(tableBytes)).value();
  const int64_t indexStart = t.table.compressedBytes();
  t.index = decodeArchiveIndex(bytes.subspan(indexStart, bytes.size() - tableBytes - indexStart))
                .value();
  t.data = object.substr(0, indexStart);
  return t;
}

// Encodes the index and the table anew but leaves the data frames as they were, so a field changed
// in a Trailer gives a well-formed trailer that disagrees with its data.
std::string joinObject(const Trailer& t) {
  return t.data + encodeArchiveIndex(t.index).value() + encodeSeekTable(t.table);
}

// SetUp only fills the source. A test calls configure() before backUp(), as the program takes its
// settings from the saved file.
class SeekableBackup : public RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    writeTextFile(source_ / "a.txt", "alpha\n");
    // Names the index must hold as stored: one in a pax record, one of bytes
    // that are not UTF-8.
    writeTextFile(source_ / (std::string(110, 'n') + " 名字"), "pax\n");
    writeTextFile(source_ / "raw-\xff\xfe", "raw\n");
    ASSERT_EQ(::mkdir((source_ / "d").c_str(), 0755), 0);
    writeTextFile(source_ / "d/b.bin", patternBytes(300000));
    // Sizes run from 9000 to 9019, so no two of these files are equal in length.
    for (int i = 0; i < 20; ++i) {
      writeTextFile(source_ / ("d/small" + std::to_string(i)), patternBytes(9000 + i));
    }
    // Before its target in walk order: a link to an entry already stored is
    // left out as a loop.
    ASSERT_EQ(::symlink("d/b.bin", (source_ / "0link").c_str()), 0);
  }

  // Edits the configuration on disk, so what an earlier call saved stays unless it is set again
  // here. An encrypted run gets a fresh identity, its key file in place_, where the shell pipeline
  // finds it as key.txt.
  void configure(bool stream, bool encrypted = false) {
    Config cfg = *loadConfig(work_ / "config/config.toml");
    cfg.Backup.Seekable = true;
    cfg.Backup.Stream = stream;
    if (encrypted) {
      identity_ = *generateAgeIdentity();
      writeTextFile(place_ / "key.txt",
                    formatAgeIdentityFile(identity_, "2025-01-03T09:05:07Z").view(), 0600);
      cfg.Encryption.Recipients = {formatAgeRecipient(identity_.recipient)};
    }
    ASSERT_TRUE(saveConfig(work_ / "config/config.toml", cfg));
  }

  // The tree a shell pipeline of the standard tools unpacks from `object`.
  void expectToolsUnpack(const std::string& object, const std::string& pipeline) {
    const std::string dir = place_ / "by-tools";
    // Fails when the directory exists, so a test that unpacks twice must remove by-tools in
    // between. A failed ASSERT here leaves this helper, not the test.
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    writeTextFile(place_ / "object", object);
    // Runs inside place_, so pipelines name their files relatively. The status is that of tar, the
    // last command; the diff below checks what the earlier ones delivered.
    ProcessResult r = runProcess({"/bin/sh", "-c", pipeline + " | tar -xf - -C by-tools"},
                                 {.cwd = place_.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Without --no-dereference, 0link would be compared by the content of d/b.bin and not as a
    // link.
    auto diff = runProcess({"/usr/bin/diff", "-r", "--no-dereference", source_.path(), dir});
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  }

  AgeIdentity identity_;
};

TEST_F(SeekableBackup, WrittenToAFileOrStreamedItOpensWithZstdAndTarAndRestores) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "file");
    configure(stream);
    backUp(kSmallFrames);
    const std::string key = archiveKey();
    const std::string object = *cos_.readObject(key);
    const Trailer t = splitObject(object);
    // The files hold 300000 + 180190 bytes, over seven times the frame target of 65536.
    EXPECT_GT(t.table.frames.size(), 5u);
    std::vector<std::string> paths;
    for (const IndexRecord& r : t.index.entries) paths.push_back(r.path);
    // Three files at the top, 0link, d, d/b.bin and the 20 small files; the source directory
    // itself has no entry.
    EXPECT_EQ(paths.size(), 26u);
    EXPECT_THAT(paths, ::testing::Contains("raw-\xff\xfe"));
    EXPECT_THAT(paths, ::testing::Contains(std::string(110, 'n') + " 名字"));
    EXPECT_EQ(runProcess({"/usr/bin/zstd", "-l", cos_.objectPath(key)}).status, 0);
    expectToolsUnpack(object, "zstd -dc object");

    ProcessResult verify = ostrel({"--verify"});
    EXPECT_EQ(verify.status, 0) << verify.out;
    const std::string dir = place_ / "restored";
    ProcessResult restored = ostrel({"--restore", "--to=" + dir});
    ASSERT_EQ(restored.status, 0) << restored.out;
    expectSameTree(source_.path(), dir);
    // A part of it, from the whole stream as for any backup.
    const std::string part = place_ / "part";
    ProcessResult partial = ostrel({"--restore", "--to=" + part, "--path=d/small7"});
    ASSERT_EQ(partial.status, 0) << partial.out;
    // The parent directory comes with the chosen file, and the other small files stay out.
    EXPECT_EQ(entriesOf(part), (std::vector<std::string>{"d", "d/small7"}));
    EXPECT_EQ(readTextFile(part + "/d/small7"), readTextFile(source_ / "d/small7"));

    // The second pass needs a clean start: its own object, and no by-tools left to make mkdir
    // fail.
    ASSERT_EQ(::unlink(cos_.objectPath(key).c_str()), 0);
    ASSERT_EQ(runProcess({"/bin/rm", "-rf", dir, part, place_ / "by-tools"}).status, 0);
  }
}

TEST_F(SeekableBackup, EncryptedItOpensWithAgeZstdAndTarAndRestores) {
  configure(false, true);
  backUp(kSmallFrames);
  std::string key;
  for (const std::string& k : cos_.keys()) {
    if (k.ends_with(".tar.zst.age")) key = k;
  }
  // Ends the test before an object that was not found is dereferenced.
  ASSERT_FALSE(key.empty());
  expectToolsUnpack(*cos_.readObject(key), "age -d -i key.txt object | zstd -dc");
  const std::string dir = place_ / "restored";
  ProcessResult restored = ostrel({"--restore", "--to=" + dir, "--identity=" + place_ / "key.txt"});
  ASSERT_EQ(restored.status, 0) << restored.out;
  expectSameTree(source_.path(), dir);
}

TEST_F(SeekableBackup, ASeekTableOrIndexThatDisagreesFailsVerifyAndRestore) {
  configure(false);
  backUp(kSmallFrames);
  const std::string key = archiveKey();
  const std::string good = *cos_.readObject(key);
  const Trailer t = splitObject(good);
  // Index 1 is the frame the messages call the second: they count from 1.
  const SeekFrame& f1 = t.table.frames[1];
  struct Case {
    std::string name;
    std::function<void(Trailer&)> damage;
    std::string why;
    // Used when `damage` is empty, for objects that joinObject cannot produce.
    std::string object;  // in place of a damaged trailer
  };
  // Expected messages are built from the undamaged trailer, so they hold whatever sizes the
  // compressor gives. The tar length grows by 512, one tar block, and so stays a multiple of it.
  // With no trailer, the object is taken for a single frame, and the surplus is reported from the
  // end of frame 0. The last case drops the 9 bytes that begin with the table's frame count.
  const Case cases[] = {
      {"a checksum", [](Trailer& x) { x.table.frames[1].checksum ^= 1; },
       absl::StrFormat("解压备份失败: 查找表与第 2 个数据帧不符（压缩 %d/%d 字节，解压 %d/%d "
                       "字节，校验和 %08x/%08x）",
                       f1.compressedBytes, f1.compressedBytes, f1.decompressedBytes,
                       f1.decompressedBytes, f1.checksum ^ 1, f1.checksum),
       ""},
      {"a frame left out", [](Trailer& x) { x.table.frames.pop_back(); },
       absl::StrFormat("解压备份失败: 查找表列出 %d 个数据帧，备份中有 %d 个",
                       t.table.frames.size() - 1, t.table.frames.size()),
       ""},
      {"a modification time", [](Trailer& x) { x.index.entries[3].mtime += 1; },
       "备份的索引与归档内容不符: 第 4 个条目 " + t.index.entries[3].path, ""},
      {"a type", [](Trailer& x) { x.index.entries.back().type = '6'; },
       absl::StrFormat("备份的索引与归档内容不符: 第 %d 个条目 %s", t.index.entries.size(),
                       t.index.entries.back().path),
       ""},
      {"an entry left out", [](Trailer& x) { x.index.entries.erase(x.index.entries.begin() + 5); },
       absl::StrFormat("备份的索引与归档内容不符: 索引有 %d 个条目，归档中有 %d 个",
                       t.index.entries.size() - 1, t.index.entries.size()),
       ""},
      {"the tar length", [](Trailer& x) { x.index.tarBytes += 512; },
       absl::StrFormat("解压备份失败: 索引记录的 tar 长度 %d 与解压所得 %d 不符",
                       t.index.tarBytes + 512, t.index.tarBytes),
       ""},
      {"no trailer", {},
       absl::StrFormat("解压备份失败: Zstandard 帧之后还有多余的数据（备份文件的第 %d 字节起）",
                       t.table.frames[0].compressedBytes),
       t.data},
      {"the seek table cut", {}, "解压备份失败: 查找表帧不完整",
       good.substr(0, good.size() - 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that damages do not add up.
    Trailer damaged = t;
    if (c.damage) c.damage(damaged);
    cos_.putObject(key, c.damage ? joinObject(damaged) : c.object);
    ProcessResult verify = ostrel({"--verify"});
    EXPECT_EQ(verify.status, 1) << verify.out;
    EXPECT_THAT(verify.out, HasSubstr("[error] ❌ 备份校验失败: " + c.why));
    ProcessResult restore = ostrel({"--restore", "--to=" + (place_ / "out")});
    EXPECT_EQ(restore.status, 1) << restore.out;
    EXPECT_THAT(restore.out, HasSubstr("❌ 恢复备份失败，目标目录未改动: " + c.why));
    // Nothing else in this test writes to place_, so even an empty "out" or a leftover temporary
    // would show.
    EXPECT_TRUE(entriesOf(place_.path()).empty());
  }
  // Written back whole, it verifies again.
  cos_.putObject(key, joinObject(t));
  // Shows that taking the object apart and joining it again is harmless: the failures above come
  // from the damage alone.
  EXPECT_EQ(ostrel({"--verify"}).status, 0);
}

}  // namespace
}  // namespace ostrel::testing
