/*
 * Gives the restore tests a working directory, a source tree and a COS test server, and runs the
 * program against them. SetUp writes a configuration that ties the three together; backUp and
 * ostrel then start the program there, and the other methods read back what a run left on the
 * server, in the logs or on disk. A test fills source_ first, then calls backUp, and only then
 * archiveKey, which expects exactly one stored archive. The free functions build a source tree,
 * compare two trees and have a script produce special archives.
 */
#include "restore/restore_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/config.h"
#include "support/pattern_bytes.h"

namespace ostrel::testing {
namespace {

constexpr time_t kOld = 1000000000;  // 2001-09-09

// AT_SYMLINK_NOFOLLOW sets the time of a link itself; without it the time would land on the link's
// target.
void setOldTime(const std::string& path, time_t t = kOld) {
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace

void RestoreTest::SetUp() {
  ASSERT_TRUE(cos_.ok());
  ASSERT_EQ(::mkdir((work_ / "config").c_str(), 0755), 0);
  Config cfg = cos_.config();
  cfg.Backup.DataDir = source_.path();
  ASSERT_TRUE(saveConfig(work_ / "config/config.toml", cfg));
}

void RestoreTest::TearDown() {
  // The 0555 directory from makeRichTree keeps its file from being deleted, in the source as much
  // as in a restored copy, so both trees are opened up before the TempDir members are destroyed.
  runProcess({"/bin/chmod", "-R", "u+rwx", source_.path(), place_.path()});
}

ProcessResult RestoreTest::ostrel(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env) {
  ProcessOptions po{.cwd = work_.path(), .stdinText = "", .timeoutSeconds = 240};
  cos_.applyTo(po);
  po.env["TZ"] = "Asia/Shanghai";
  // Applied last, so a test's own variables win over the server's settings and the fixed time
  // zone.
  for (const auto& [name, value] : env) po.env[name] = value;
  ProcessResult r = runOstrel(args, po);
  // Checked on every run, so each test also proves that the secret key does not reach the output.
  EXPECT_EQ(r.out.find(cos_.secretKey()), std::string::npos);
  return r;
}

void RestoreTest::backUp(const std::map<std::string, std::string>& env) {
  // Without arguments the program does a one-shot backup.
  ProcessResult r = ostrel({}, env);
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_NE(r.out.find("备份流程完成"), std::string::npos) << r.out;
}

std::string RestoreTest::archiveKey() const {
  std::vector<std::string> keys;
  for (const std::string& k : cos_.keys()) {
    if (k.ends_with(".tar.zst")) keys.push_back(k);
  }
  EXPECT_EQ(keys.size(), 1u);
  // EXPECT_EQ does not stop the method, so the empty case is handled here to keep front() off an
  // empty vector.
  return keys.empty() ? "" : keys.front();
}

std::string RestoreTest::dayLog() const {
  // The shell expands the wildcard. When no log exists the error text is dropped and the result is
  // an empty string.
  return runProcess({"/bin/sh", "-c", "cat logs/backup-*.log 2>/dev/null"}, {.cwd = work_.path()})
      .out;
}

bool RestoreTest::objectRequested() const {
  for (const CosRequestRecord& r : cos_.requests("GET")) {
    // A listing request names no object, so its key is empty.
    if (!r.key.empty()) return true;
  }
  return false;
}

std::vector<std::string> RestoreTest::entriesOf(const std::string& dir) const {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms do not throw: a missing directory yields an empty list. Links to
  // directories are listed but not entered.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().lexically_relative(dir).string());
  }
  // Directory iteration has no defined order; sorting lets tests compare against fixed lists.
  std::sort(out.begin(), out.end());
  return out;
}

void makeRichTree(const std::string& root) {
  namespace fs = std::filesystem;
  fs::create_directories(root + "/docs/nested/deeper");
  fs::create_directories(root + "/read only");
  writeTextFile(root + "/docs/nested/deeper/empty.txt", "");
  writeTextFile(root + "/docs/报告 2024.md", "# 报告\n\n内容\n");
  writeTextFile(root + "/docs/nested/notes.txt", std::string(100000, 'n'));
  writeTextFile(root + "/big.bin", patternBytes(20 << 20));
  writeTextFile(root + "/private 秘密.txt", "secret\n", 0600);
  writeTextFile(root + "/run.sh", "#!/bin/sh\necho hi\n", 0755);
  writeTextFile(root + "/read only/kept.txt", "kept\n", 0444);
  writeTextFile(root + "/empty", "");
  // Links sort before their targets, so they are archived as links.
  ASSERT_EQ(::symlink("docs/报告 2024.md", (root + "/a link to 报告").c_str()), 0);
  ASSERT_EQ(::symlink("docs", (root + "/doc-link").c_str()), 0);
  // Times are set once all entries exist, because creating an entry updates its directory's time.
  // notes.txt, empty and doc-link are left out and keep current times, whose fractions exercise
  // the rounding in expectSameTree.
  for (const char* path : {"/docs/nested/deeper/empty.txt", "/docs/报告 2024.md", "/big.bin",
                           "/private 秘密.txt", "/a link to 报告",
                           "/read only/kept.txt", "/docs/nested/deeper", "/docs/nested", "/docs"}) {
    setOldTime(root + path);
  }
  setOldTime(root + "/run.sh", kOld + 86400 * 365);
  // This has to follow the writing of kept.txt, since a 0555 directory takes no new entries from
  // an ordinary user. Changing the mode leaves the modification time alone, and the owner may
  // still set it.
  ASSERT_EQ(::chmod((root + "/read only").c_str(), 0555), 0);
  setOldTime(root + "/read only");
}

void expectSameTree(const std::string& want, const std::string& got) {
  ProcessResult diff = runProcess({"/usr/bin/diff", "-r", "--no-dereference", want, got});
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  namespace fs = std::filesystem;
  std::error_code ec;
  size_t compared = 0;
  // Only `want` is walked; extra entries in `got` are caught by the diff above.
  for (auto it = fs::recursive_directory_iterator(want, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(want).string();
    SCOPED_TRACE(rel);
    struct stat a {}, b {};
    ASSERT_EQ(::lstat(it->path().c_str(), &a), 0);
    ASSERT_EQ(::lstat((got + "/" + rel).c_str(), &b), 0) << "missing";
    EXPECT_EQ(a.st_mode & S_IFMT, b.st_mode & S_IFMT);
    // Permission bits of a symbolic link carry no meaning on Linux, so they are not compared.
    if (!S_ISLNK(a.st_mode)) {
      EXPECT_EQ(a.st_mode & 07777, b.st_mode & 07777);
    }
    // The archiver stores whole seconds, rounded to the nearest.
    EXPECT_EQ(a.st_mtim.tv_sec + (a.st_mtim.tv_nsec >= 500000000 ? 1 : 0), b.st_mtim.tv_sec);
    if (S_ISLNK(a.st_mode)) {
      EXPECT_EQ(fs::read_symlink(it->path()), fs::read_symlink(got + "/" + rel));
    }
    ++compared;
  }
  EXPECT_FALSE(ec) << ec.message();
  // Guards against a walk that ended early or saw an empty tree and so compared nothing;
  // makeRichTree gives 14 entries.
  EXPECT_GT(compared, 10u);
}

std::string hostileArchive(const std::string& kind, const std::string& absolutePath,
                           bool seekable) {
  TempDir dir;
  std::vector<std::string> args = {"/usr/bin/python3", HOSTILE_ARCHIVE_SCRIPT, kind, absolutePath,
                                   dir / "a.tar.zst"};
  if (seekable) args.push_back("seekable");
  ProcessResult r = runProcess(args);
  EXPECT_EQ(r.status, 0) << r.err;
  // The bytes are read into the returned string before `dir` goes out of scope and takes the file
  // with it.
  return readTextFile(dir / "a.tar.zst");
}

}  // namespace ostrel::testing
