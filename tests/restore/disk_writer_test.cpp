// The restore's disk writer against libarchive's own (archive_write_disk with
// the options the restore used before it had a writer of its own): the same
// archives give the same trees, and the same hostile writes are refused or
// replace only what this restore made.
#include "restore/disk_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "restore/tar_stream.h"
#include "support/pattern_bytes.h"
#include "support/temp_dir.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;

// One entry of an archive built for a test.
struct Item {
  std::string path;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string data;  // a file's content, a link's text
  bool atime = false;
  bool untimed = false;  // stores no time at all
  int64_t uid = 0;
  int64_t gid = 0;
};

Item file(std::string path, std::string data, mode_t perm = 0644) {
  return Item{std::move(path), AE_IFREG, perm, std::move(data)};
}
Item dir(std::string path, mode_t perm = 0755) { return Item{std::move(path), AE_IFDIR, perm, ""}; }
Item link(std::string path, std::string text) {
  return Item{std::move(path), AE_IFLNK, 0777, std::move(text)};
}
Item fifo(std::string path, mode_t perm = 0640) { return Item{std::move(path), AE_IFIFO, perm, ""}; }

// A pax archive of `items`, each with its own times (2001 and later, so
// that they differ from the time of the restore).
std::string buildArchive(const std::vector<Item>& items) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_set_options(a, "hdrcharset=BINARY");  // names as given, whatever the locale
  auto onWrite = [](archive*, void* buffer, const void* data, size_t n) -> la_ssize_t {
    static_cast<std::string*>(buffer)->append(static_cast<const char*>(data), n);
    return static_cast<la_ssize_t>(n);
  };
  archive_write_set_bytes_per_block(a, 512);
  EXPECT_EQ(archive_write_open(a, &out, nullptr, onWrite, nullptr), ARCHIVE_OK);
  int64_t when = 1000000000;
  for (const Item& item : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.path.c_str());
    archive_entry_set_filetype(e, item.type);
    archive_entry_set_perm(e, item.perm);
    archive_entry_set_uid(e, item.uid);
    archive_entry_set_gid(e, item.gid);
    when += 86400 + 7;
    if (!item.untimed) archive_entry_set_mtime(e, when, 123456789);
    if (item.atime) archive_entry_set_atime(e, when - 3600, 5000);
    if (item.type == AE_IFLNK) archive_entry_set_symlink(e, item.data.c_str());
    if (item.type == AE_IFREG) archive_entry_set_size(e, static_cast<int64_t>(item.data.size()));
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (item.type == AE_IFREG && !item.data.empty()) {
      EXPECT_EQ(archive_write_data(a, item.data.data(), item.data.size()),
                static_cast<la_ssize_t>(item.data.size()));
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The archive's bytes in pieces of 64 KiB, as the decoder hands them on.
class MemorySource final : public ChunkSource {
 public:
  explicit MemorySource(const std::string& bytes) : bytes_(bytes) {}
  Result<std::span<const char>> next() override {
    const size_t n = std::min<size_t>(64 << 10, bytes_.size() - at_);
    std::span<const char> piece(bytes_.data() + at_, n);
    at_ += n;
    return piece;
  }
  bool downloadFailed() const override { return false; }

 private:
  const std::string& bytes_;
  size_t at_ = 0;
};

// What a restore's writer does with each entry; both writers behind it.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status write(TarStream& tar, const TarEntry& entry) = 0;
  virtual Status finish() = 0;
};

class OursWriter final : public Writer {
 public:
  explicit OursWriter(const std::string& root) {
    auto w = DiskWriter::create(root);
    EXPECT_TRUE(w.has_value()) << w.error().message();
    if (w) disk_ = std::move(*w);
  }
  Status write(TarStream& tar, const TarEntry& entry) override { return disk_->write(tar, entry); }
  Status finish() override { return disk_->finish(); }

 private:
  std::unique_ptr<DiskWriter> disk_;
};

// libarchive's disk writer with the options the restore used.
class LibarchiveWriter final : public Writer {
 public:
  explicit LibarchiveWriter(std::string root) : root_(std::move(root)) {
    disk_ = archive_write_disk_new();
    archive_write_disk_set_options(disk_, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                              ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                              ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                              ARCHIVE_EXTRACT_SPARSE);
  }
  ~LibarchiveWriter() override { archive_write_free(disk_); }
  Status write(TarStream& tar, const TarEntry& entry) override {
    if (entry.path.empty()) return ok();
    archive_entry_copy_pathname(entry.entry, (root_ + "/" + entry.path).c_str());
    if (archive_write_header(disk_, entry.entry) != ARCHIVE_OK) return failed();
    OSTREL_TRY(tar.readData([&](std::span<const char> block, int64_t offset) -> Status {
      if (archive_write_data_block(disk_, block.data(), block.size(), offset) != ARCHIVE_OK) {
        return failed();
      }
      return ok();
    }));
    if (archive_write_finish_entry(disk_) != ARCHIVE_OK) return failed();
    return ok();
  }
  Status finish() override {
    if (archive_write_close(disk_) != ARCHIVE_OK) return failed();
    return ok();
  }

 private:
  Status failed() {
    const char* text = archive_error_string(disk_);
    return std::unexpected(Error(text != nullptr ? text : "?"));
  }
  std::string root_;
  archive* disk_ = nullptr;
};

// Restores `bytes` into `root` through `writer`; `rename` may change an
// entry's name after the restore's rules passed it. The first failure.
Status restoreWith(Writer& writer, const std::string& bytes,
                   const std::function<void(TarEntry&)>& rename = nullptr) {
  MemorySource source(bytes);
  auto tar = TarStream::open(source);
  if (!tar) return std::unexpected(tar.error());
  for (;;) {
    auto entry = (*tar)->next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) break;
    if (rename) rename(**entry);
    OSTREL_TRY(writer.write(**tar, **entry));
  }
  return writer.finish();
}

// Everything below `root` that a restore sets: kind, mode, size, times
// (those before 2020 only: a later one is the restore's own),
// a link's text, the content and the blocks it takes.
constexpr time_t kRecent = 1577836800;  // 2020-01-01

std::map<std::string, std::string> snapshot(const std::string& root, const std::string& rel = "") {
  std::map<std::string, std::string> tree;
  const std::string here = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(here.c_str());
  if (d == nullptr) return tree;
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0) {
      names.emplace_back(ent->d_name);
    }
  }
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string path = rel.empty() ? name : rel + "/" + name;
    const std::string full = root + "/" + path;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    std::string text =
        absl::StrFormat("type=%o mode=%o", st.st_mode & S_IFMT, st.st_mode & 07777);
    if (st.st_mtim.tv_sec < kRecent) {
      text += absl::StrFormat(" mtime=%d.%09d", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
    if (st.st_atim.tv_sec < kRecent) {
      text += absl::StrFormat(" atime=%d.%09d", st.st_atim.tv_sec, st.st_atim.tv_nsec);
    }
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      const ssize_t n = ::readlink(full.c_str(), buf, sizeof buf);
      text += " -> " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
      text += absl::StrFormat(" size=%d blocks=%d", st.st_size, st.st_blocks);
      std::string content(static_cast<size_t>(st.st_size), '\0');
      const int fd = ::open(full.c_str(), O_RDONLY);
      if (fd >= 0) {
        const ssize_t n = ::pread(fd, content.data(), content.size(), 0);
        ::close(fd);
        if (n != st.st_size) text += " unreadable";
      }
      text += " sum=" + std::to_string(std::hash<std::string>()(content));
    }
    tree[path] = text;
    if (S_ISDIR(st.st_mode)) tree.merge(snapshot(root, path));
  }
  return tree;
}

// Gives every directory below `root` its owner's access back, so that the
// test's directory can be removed whatever modes a case restored.
void openUp(const std::string& root) {
  ::chmod(root.c_str(), 0700);
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return;
  while (dirent* ent = ::readdir(d)) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    const std::string path = root + "/" + ent->d_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) openUp(path);
  }
  ::closedir(d);
}

struct Restored {
  std::optional<std::string> error;
  std::map<std::string, std::string> tree;
};

// Restores the same archive with both writers (or only ours) into fresh
// roots below `tmp`.
std::pair<Restored, Restored> restoreBoth(const TempDir& tmp, const std::string& name,
                                          const std::string& bytes,
                                          const std::function<void(const std::string&)>& setup,
                                          const std::function<void(TarEntry&)>& rename,
                                          bool withLibarchive = true) {
  auto one = [&](bool ours) {
    const std::string root = tmp / (name + (ours ? "-ours" : "-libarchive"));
    EXPECT_EQ(::mkdir(root.c_str(), 0700), 0);
    if (setup) setup(root);
    std::unique_ptr<Writer> w;
    if (ours) {
      w = std::make_unique<OursWriter>(root);
    } else {
      w = std::make_unique<LibarchiveWriter>(root);
    }
    Restored r;
    if (Status s = restoreWith(*w, bytes, rename); !s) r.error = s.error().message();
    w.reset();
    r.tree = snapshot(root);
    openUp(root);
    return r;
  };
  Restored theirs = withLibarchive ? one(false) : Restored{};
  return {std::move(theirs), one(true)};
}

std::string sparseContent() {
  std::string s = patternBytes(4096);
  s += std::string(1 << 20, '\0');        // a hole of whole blocks
  s += std::string(100, '\0') + "mid";    // zeros at a block's start: written
  s += std::string(5000, '\0') + patternBytes(3000);
  s += std::string((2 << 20) + 17, '\0');  // ends in a hole
  return s;
}

TEST(DiskWriter, GivesTheTreeLibarchiveGave) {
  Item noTimes = file("untimed.txt", "no time stored\n");
  noTimes.untimed = true;
  Item accessed = file("accessed.txt", "an access time\n");
  accessed.atime = true;
  Item setuid = file("bin/setuid", "#!/bin/sh\n", 04755);
  Item setgid = file("bin/setgid", "#!/bin/sh\n", 02755);
  Item foreignSetuid = file("bin/foreign-setuid", "#!/bin/sh\n", 06755);
  foreignSetuid.uid = ::getuid() + 1234;
  foreignSetuid.gid = ::getgid() + 1234;
  setuid.uid = foreignSetuid.uid - 1234;
  setgid.gid = foreignSetuid.gid - 1234;
  Item sticky = dir("shared", 01777);
  Item sgidDir = dir("group", 02775);
  sgidDir.gid = ::getgid();
  struct Case {
    const char* name;
    std::vector<Item> items;
  };
  std::vector<Case> cases = {
      {"sizes",
       {file("empty", ""), file("one", "x"), file("b4095", patternBytes(4095)),
        file("b4096", patternBytes(4096)), file("b4097", patternBytes(4097)),
        file("mib", patternBytes((1 << 20) + 3)), file("zeros", std::string(65536, '\0')),
        file("lead", std::string(100, '\0') + "after"), file("sparse", sparseContent()),
        noTimes, accessed}},
      {"modes",
       {dir("bin", 0755), setuid, setgid, foreignSetuid, file("none", "n", 0000),
        file("ro", "r", 0444), file("exec", "e", 0700), file("sticky", "s", 01644), sticky,
        sgidDir, file("group/in", "g")}},
      {"dirs",
       {dir("a", 0755), dir("a/b", 0500), dir("a/b/c", 0711), file("a/b/c/f", "deep"),
        file("x/y/z", "parents not listed"), dir("x", 0750), dir("x/y", 0705),
        dir("twice", 0755), file("twice/in", "i"), dir("twice", 0700), dir("locked", 0000),
        dir("a/b/d", 0555), file("a/b/d/g", "g"), dir("./", 0755)}},
      {"links",
       {dir("d"), file("d/target", "t"), link("l1", "d/target"), link("d/l2", "../l1"),
        link("dangling", "nowhere"), link("d/self", "."), fifo("pipe"), fifo("d/pipe2", 0600),
        link("dirlink", "d")}},
      {"names",
       {dir("报告 2024"), file("报告 2024/数据 ✅.txt", "统计\n"), file(std::string(150, 'n'), "long"),
        file("deep/" + std::string(120, 'a') + "/" + std::string(120, 'b') + "/" +
                 std::string(200, 'c'),
             "long path"),
        file("with space and 'quote'", "q"), file("-dash", "d"), file(".hidden", "h")}},
  };
  // Deeper than the directories the writer holds open at once: the first
  // levels are closed and opened again on the way back up and down.
  auto deep = [](int levels) {
    std::string path = "d";
    for (int i = 1; i < levels; ++i) path += "/d";
    return path;
  };
  cases.push_back({"deep",
                   {file(deep(80) + "/f", "f"), file(deep(10) + "/g", "g"), dir(deep(75), 0750),
                    file(deep(79) + "/h", "h"), dir(deep(3), 0711)}});
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [theirs, ours] = restoreBoth(tmp, c.name, buildArchive(c.items), nullptr, nullptr);
    EXPECT_EQ(theirs.error, std::nullopt);
    EXPECT_EQ(ours.error, std::nullopt);
    EXPECT_EQ(ours.tree, theirs.tree);
    EXPECT_FALSE(ours.tree.empty());
  }
}

// What was there before: a link placed by an earlier entry (or by anyone),
// a directory, a file; the names a writer is handed past the rules.
TEST(DiskWriter, NeverWritesOutsideTheRootNorThroughALink) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    // An entry's name → the name handed on ("HARD:NAME": made a hard link to NAME).
    std::map<std::string, std::string> renamed;
    // Made in the root before: "l:NAME" a link to the outside directory,
    // "L:NAME" to the file there, "d:NAME" a directory, "f:NAME" a file.
    std::vector<std::string> before;
    bool refused;
    bool likeLibarchive = true;  // else only ours is judged
  };
  const std::vector<Case> cases = {
      {"dotdot", {file("x", "evil")}, {{"x", "../escape"}}, {}, true},
      {"dot element", {file("x", "evil")}, {{"x", "a/./x"}}, {}, true, false},
      {"absolute", {file("x", "evil")}, {{"x", "/OUTSIDE/abs"}}, {}, true, false},
      {"through a link", {file("x", "evil")}, {{"x", "lnk/x"}}, {"l:lnk"}, true},
      {"deep through a link", {dir("sub"), file("sub/in/x", "evil")}, {}, {"d:sub", "l:sub/in"}, true,
       false},
      {"below a link", {file("lnk/x", "evil")}, {}, {"l:lnk"}, true},
      {"file over a link", {file("lnk", "mine")}, {}, {"L:lnk"}, false},
      {"dir over a link", {dir("lnk", 0700), file("lnk/x", "mine")}, {}, {"l:lnk"}, false},
      {"fifo over a link", {fifo("lnk")}, {}, {"L:lnk"}, false},
      {"link over a link", {link("lnk", "inside")}, {}, {"L:lnk"}, false},
      {"file over a full directory", {file("full", "x")}, {}, {"d:full", "f:full/inner"}, true},
      {"link over a full directory", {link("full", "x")}, {}, {"d:full", "f:full/inner"}, true},
      {"file over an empty directory", {file("empty", "x")}, {}, {"d:empty"}, false},
      {"file over a file", {file("dup", "new")}, {}, {"f:dup"}, false},
      {"dir over a file", {dir("dup", 0750), file("dup/in", "x")}, {}, {"f:dup"}, false},
      // Refused before the writer by the restore's rules, and by the writer too.
      {"hard link out", {file("x", "evil")}, {{"x", "HARD:/OUTSIDE/file"}}, {}, true, false},
      {"device node", {Item{"dev", AE_IFCHR, 0600, ""}}, {}, {}, true, false},
  };
  TempDir tmp;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string outside = tmp / ("outside-" + std::to_string(++n));
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    {
      const int fd = ::open((outside + "/file").c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "keep", 4), 4);
      ::close(fd);
    }
    const auto untouched = snapshot(outside);
    auto setup = [&](const std::string& root) {
      for (const std::string& b : c.before) {
        const std::string path = root + "/" + b.substr(2);
        switch (b[0]) {
          case 'l': ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0); break;
          case 'L': ASSERT_EQ(::symlink((outside + "/file").c_str(), path.c_str()), 0); break;
          case 'd': ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); break;
          default: {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
          }
        }
      }
    };
    auto rename = [&](TarEntry& e) {
      if (auto it = c.renamed.find(e.path); it != c.renamed.end()) {
        std::string name = it->second;
        const bool hard = name.starts_with("HARD:");
        if (hard) name = name.substr(5);
        if (name.starts_with("/OUTSIDE")) name = outside + name.substr(8);
        if (hard) {
          archive_entry_set_hardlink(e.entry, name.c_str());
        } else {
          e.path = name;
        }
      }
    };
    // Where libarchive is not the judge it is not run: given a hard link
    // past the rules, it writes through it to the outside.
    auto [theirs, ours] = restoreBoth(tmp, absl::StrFormat("hostile-%d", n),
                                      buildArchive(c.items), setup, rename, c.likeLibarchive);
    EXPECT_EQ(ours.error.has_value(), c.refused) << ours.error.value_or("");
    if (ours.error) {
      EXPECT_THAT(*ours.error, HasSubstr("写入恢复的文件失败: "));
    }
    if (c.likeLibarchive) {
      EXPECT_EQ(theirs.error.has_value(), c.refused) << theirs.error.value_or("");
      EXPECT_EQ(ours.tree, theirs.tree);
    }
    EXPECT_EQ(snapshot(outside), untouched);
  }
}

}  // namespace
}  // namespace ostrel::testing
