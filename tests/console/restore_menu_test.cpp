// Main menu option 8 in a real terminal against the COS test server: the
// backups in the bucket page by page, verify, whole and partial restores,
// the contents listing, and a restore cancelled with Ctrl-C.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "absl/strings/str_format.h"
#include "console_fixture.h"
#include "crypto/age_stream.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/process.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

// The prompt of a list that fits on one page. With more pages it also offers "n 下一页", so the
// paging test spells out that longer form instead of using this constant.
constexpr const char* kListPrompt = "请输入备份编号（0 返回）: ";
constexpr const char* kBackupPrompt = "请输入选项 [0-4]: ";
// Cut off at the bracket because the default folder that follows differs for each backup. A test
// that cares about the default appends it and the closing "]: ".
constexpr const char* kDirPrompt = "恢复到目录 [";

// Each test fills the bucket, opens option 8 and walks from the list prompt to a backup's own
// options and back. backUp has to run before startMenu, and it sets the key and names that the
// tests compare the screens with.
class RestoreMenu : public ConsoleTest {
 protected:
  // A small tree, backed up once by the one-shot (encrypted to `recipients`;
  // in the seekable layout when `seekable`).
  void backUp(const std::vector<std::string>& recipients = {}, bool seekable = false) {
    // Four files of known size, 11, 7, 4 and 5000 bytes, which the sizes in the "已恢复" messages
    // depend on. They are nested so that partial restores have parent directories to recreate.
    fs::create_directories(source_ / "docs/nested/deeper");
    fs::create_directories(source_ / "art");
    writeTextFile(source_ / "docs/nested/deeper/notes.txt", "deep notes\n", 0600);
    writeTextFile(source_ / "docs/plan.md", "# plan\n");
    writeTextFile(source_ / "top.txt", "top\n");
    writeTextFile(source_ / "art/cover.psd", std::string(5000, 'p'));
    ::chmod((source_ / "docs/nested").c_str(), 0750);
    Config cfg = goodConfig();
    if (!recipients.empty()) cfg.Encryption.Recipients = recipients;
    if (seekable) cfg.Backup.Seekable = true;
    writeConfig(cfg);
    // The empty stdinText gives the one-shot an input that is not a terminal, so it runs without
    // asking for anything.
    ProcessOptions po{.cwd = work_.path(), .stdinText = "", .timeoutSeconds = 90};
    cos().applyTo(po);
    ProcessResult r = runOstrel({}, po);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> stored;
    // Keys that do not contain ".tar.zst" are passed over, and an encrypted backup still counts
    // since its name goes on with ".age". Exactly one must remain, because choose answers "1" for
    // the only backup.
    for (const std::string& k : cos().keys()) {
      if (k.find(".tar.zst") != std::string::npos) stored.push_back(k);
    }
    ASSERT_EQ(stored.size(), 1u);
    key_ = stored.front();
    // The key "backup/backup-20250125-120000.tar.zst.age" gives the name
    // "backup-20250125-120000.tar.zst.age" and the stem "backup-20250125-120000". The list shows
    // the name; the default restore folder is called after the stem.
    name_ = key_.substr(std::string("backup/").size());
    stem_ = name_.substr(0, name_.find(".tar.zst"));
  }

  // HOME points at a directory of the test's own, so that the default "~/ostrel-恢复/..." folder
  // ends up there and not in the home of whoever runs the tests. The pointer is ready at the list
  // prompt.
  std::unique_ptr<PtySession> startMenu() {
    auto s = start({{"HOME", home_.path()}});
    enterMenu(*s, "8", kListPrompt);
    return s;
  }

  // From the list: the only backup, then the backup's option `option`.
  static void choose(PtySession& s, std::string_view option) {
    // Waiting for the backup's prompt before sending the option keeps the two answers apart, since
    // both screens take plain numbers.
    enterMenu(s, "1", kBackupPrompt);
    s.sendLine(option);
  }

  // After a pause: the list again.
  static void continueToList(PtySession& s) {
    ASSERT_TRUE(s.waitForNext(kPause)) << s.text();
    s.sendLine("");
    ASSERT_TRUE(s.waitForNext(kListPrompt)) << s.text();
  }

  TempDir home_;
  TempDir place_;
  std::string key_;
  std::string name_;
  std::string stem_;
};

// One session covers the empty bucket and the full one, which also shows that the list is fetched
// again each time option 8 is entered.
TEST_F(RestoreMenu, ListsTheBackupsTwentyAPageNewestFirst) {
  writeConfig(goodConfig());
  auto s = start({{"HOME", home_.path()}});
  // Nothing stored yet: said, and back to the main menu after the pause.
  enterMenu(*s, "8", kPause);
  s->sendLine("");
  expectMainMenuAgain(*s);
  EXPECT_THAT(s->text(), HasSubstr("COS 上没有备份（前缀 backup/）\n"));

  for (int day = 1; day <= 25; ++day) {
    // One object a day makes the order predictable: number n is day 26 - n. Number 20 is therefore
    // 6 January, the last on page one, and number 21 is 5 January, the first on page two.
    cos().putObject(absl::StrFormat("backup/backup-202501%02d-120000.tar.zst", day), "x");
  }
  enterMenu(*s, "8", "请输入备份编号（n 下一页，0 返回）: ");
  std::string screen = s->lastScreen();
  EXPECT_THAT(screen, HasSubstr("📦 云端备份与恢复\n" + std::string(30, '-') + "\n"));
  EXPECT_THAT(screen, HasSubstr("COS 上的备份（前缀 backup/，共 25 个，最新的在前）:\n"));
  EXPECT_THAT(screen, HasSubstr("  1. backup-20250125-120000.tar.zst  2025-01-25 12:00:00  1 B  *\n"));
  EXPECT_THAT(screen, HasSubstr(" 20. backup-20250106-120000.tar.zst"));
  // Together with number 20 above, this pins the page break at exactly twenty entries.
  EXPECT_THAT(screen, Not(HasSubstr(" 21. ")));
  EXPECT_THAT(screen, HasSubstr("第 1/2 页\n"));
  s->sendLine("n");
  ASSERT_TRUE(s->waitForNext("第 2/2 页\n"));
  screen = s->lastScreen();
  EXPECT_THAT(screen, HasSubstr(" 21. backup-20250105-120000.tar.zst"));
  EXPECT_THAT(screen, HasSubstr(" 25. backup-20250101-120000.tar.zst"));
  EXPECT_THAT(screen, Not(HasSubstr(" 20. ")));
  // Only the numbers listed (on any page) choose; anything else is refused.
  s->sendLine("26");
  ASSERT_TRUE(s->waitForNext("无效选项，请重新选择"));
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext("请输入备份编号（n 下一页，0 返回）: "));
  s->sendLine("0");
  expectMainMenuAgain(*s);
  quit(*s);
}

// The steps build on each other: the second restore needs the folder the first one filled, and the
// object is damaged last because the earlier steps need it intact.
TEST_F(RestoreMenu, RestoresEverythingIntoTheDefaultFolderOnceAndVerifies) {
  backUp();
  auto s = startMenu();
  EXPECT_THAT(s->lastScreen(), HasSubstr("  1. " + name_));
  choose(*s, "1");
  ASSERT_TRUE(s->waitForNext("[done] ✅ 备份可以恢复\n")) << s->text();
  continueToList(*s);

  choose(*s, "2");
  // The prompt shows the short form with "~", while the result message names the full path under
  // home_. Both have to mean the same folder.
  const std::string fallback = "~/ostrel-恢复/" + stem_;
  ASSERT_TRUE(s->waitForNext(kDirPrompt + fallback + "]: ")) << s->text();
  s->sendLine("");
  const std::string dir = home_ / ("ostrel-恢复/" + stem_);
  // backUp writes four files, so the fifth counted here was in the source directory already.
  ASSERT_TRUE(s->waitForNext("[done] ✅ 已恢复 5 个文件 (5.0 kB)\n")) << s->text();
  EXPECT_THAT(s->text(), HasSubstr("[done] 📁 " + dir + "\n"));
  // Status 0 means that neither side has an entry the other lacks and that the contents agree.
  // Modes are not compared by diff; the test of partial restores looks at one.
  EXPECT_EQ(runProcess({"/usr/bin/diff", "-r", source_.path(), dir}).status, 0);
  continueToList(*s);

  // The same folder again: not empty any more, refused before any download.
  const size_t gets = cos().requests("GET").size();
  choose(*s, "2");
  ASSERT_TRUE(s->waitForNext(kDirPrompt));
  s->sendLine("~/ostrel-恢复/" + stem_);
  ASSERT_TRUE(s->waitForNext("[error] 恢复备份失败: 目标目录已存在且不为空: " + dir + "\n"));
  continueToList(*s);
  EXPECT_EQ(cos().requests("GET").size(), gets + 1);  // the listing only

  // A damaged object: the verify fails, the console goes on.
  cos().damageStored(key_);
  choose(*s, "1");
  ASSERT_TRUE(s->waitForNext("[error] ❌ 备份校验失败: CRC64 校验失败")) << s->text();
  continueToList(*s);
  s->sendLine("0");
  expectMainMenuAgain(*s);
  quit(*s);
}

// Each case types its lines one per "> " prompt and ends them with an empty line. The expected set
// names the parent directories too, since those are created on the way to a chosen entry.
TEST_F(RestoreMenu, RestoresPartByPathsAndPatterns) {
  backUp();
  auto s = startMenu();
  struct Case {
    std::vector<std::string> lines;
    std::set<std::string> written;
    std::string done;
  };
  // The second case mixes both kinds of rule: "*.psd" has no slash and matches at any depth,
  // "docs/nested/" takes a directory with all below it. Its size is 5000 + 11 = 5011 bytes, shown
  // as 5.0 kB.
  const Case cases[] = {
      {{"docs/nested/deeper/notes.txt"},
       {"docs", "docs/nested", "docs/nested/deeper", "docs/nested/deeper/notes.txt"},
       "✅ 已恢复 1 个文件 (11 B)"},
      {{"*.psd", "docs/nested/"},
       {"art", "art/cover.psd", "docs", "docs/nested", "docs/nested/deeper",
        "docs/nested/deeper/notes.txt"},
       "✅ 已恢复 2 个文件 (5.0 kB)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.front());
    // A new folder for each case, because a target that exists and is not empty is refused.
    const std::string dir = place_ / std::to_string(n++);
    choose(*s, "3");
    for (const std::string& line : c.lines) {
      ASSERT_TRUE(s->waitForNext("> "));
      s->sendLine(line);
    }
    ASSERT_TRUE(s->waitForNext("> "));
    s->sendLine("");
    ASSERT_TRUE(s->waitForNext(kDirPrompt));
    s->sendLine(dir);
    ASSERT_TRUE(s->waitForNext("[done] " + c.done + "\n")) << s->text();
    EXPECT_EQ(treeOf(dir), c.written);
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/docs/nested").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits. 0750 is what backUp
    // set on the source directory.
    EXPECT_EQ(st.st_mode & 07777, 0750u);  // the directory above keeps its mode
    EXPECT_EQ(readTextFile(dir + "/docs/nested/deeper/notes.txt"), "deep notes\n");
    continueToList(*s);
  }

  // A refused pattern is asked again; one that chooses nothing writes nothing.
  choose(*s, "3");
  ASSERT_TRUE(s->waitForNext("> "));
  s->sendLine("!docs");
  ASSERT_TRUE(s->waitForNext("[warn] 恢复路径无效: !docs (不能用 ! 开头)\n"));
  ASSERT_TRUE(s->waitForNext("> "));
  // This is a valid pattern, so the menu takes it and goes on to ask for the folder. That it
  // matches nothing comes out only once the restore runs.
  s->sendLine("nothing.txt");
  ASSERT_TRUE(s->waitForNext("> "));
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kDirPrompt));
  s->sendLine(place_ / "none");
  ASSERT_TRUE(s->waitForNext(
      "❌ 恢复备份失败，目标目录未改动: 备份中没有与这些路径匹配的条目: nothing.txt\n"))
      << s->text();
  continueToList(*s);
  EXPECT_EQ(treeOf(place_.path()).count("none"), 0u);
  // Folder "0" with its 4 entries and folder "1" with its 6 make 5 + 7 = 12. A leftover of the
  // failed restore would raise the count.
  EXPECT_EQ(treeOf(place_.path()).size(), 12u);  // the two restores above, nothing beside
  s->sendLine("0");
  expectMainMenuAgain(*s);
  quit(*s);
}

TEST_F(RestoreMenu, ListsTheContentsUnderAFilterAndRestoresOneEntry) {
  backUp();
  auto s = startMenu();
  choose(*s, "4");
  const std::string prompt = "编号: 恢复该条目，r: 恢复列出的全部，f: 过滤，n: 下一页，0: 返回: ";
  ASSERT_TRUE(s->waitForNext(prompt)) << s->text();
  std::string screen = s->lastScreen();
  EXPECT_THAT(screen, HasSubstr("📋 备份内容: " + name_ + "\n"));
  EXPECT_THAT(screen, HasSubstr("共 9 个条目，第 1/1 页\n"));
  EXPECT_THAT(screen, HasSubstr("   7. file        11 B  "));
  s->sendLine("f");
  ASSERT_TRUE(s->waitForNext("过滤（路径或 gitignore 规则，留空显示全部）: "));
  s->sendLine("docs/nested");
  ASSERT_TRUE(s->waitForNext(prompt));
  screen = s->lastScreen();
  // The filter keeps the directory itself, "deeper" and notes.txt. The numbers start again from 1
  // in the filtered list, so the answer "3" below means notes.txt there.
  EXPECT_THAT(screen, HasSubstr("共 3 个条目（过滤: docs/nested），第 1/1 页\n"));
  EXPECT_THAT(screen, Not(HasSubstr("top.txt")));
  // The third entry shown is the deep file: restore it alone.
  EXPECT_THAT(screen, ::testing::MatchesRegex("(.|\n)*   3\\. file .*docs/nested/deeper/notes.txt\n(.|\n)*"));
  s->sendLine("3");
  ASSERT_TRUE(s->waitForNext(kDirPrompt));
  const std::string dir = place_ / "one";
  s->sendLine(dir);
  ASSERT_TRUE(s->waitForNext("[done] ✅ 已恢复 1 个文件 (11 B)\n")) << s->text();
  // "docs" is written although the filter did not list it, as the parent of the restored entry.
  EXPECT_EQ(treeOf(dir), (std::set<std::string>{"docs", "docs/nested", "docs/nested/deeper",
                                                 "docs/nested/deeper/notes.txt"}));
  continueToList(*s);
  s->sendLine("0");
  expectMainMenuAgain(*s);
  quit(*s);
}

// The same screens as for a plain backup, so the difference has to be proved by the server's
// record of requests and not by what is shown.
TEST_F(RestoreMenu, ASeekableBackupIsListedFromItsIndexAndAnEntryRestoredFromItsFrame) {
  backUp({}, true);
  auto s = startMenu();
  choose(*s, "4");
  const std::string prompt = "编号: 恢复该条目，r: 恢复列出的全部，f: 过滤，n: 下一页，0: 返回: ";
  ASSERT_TRUE(s->waitForNext(prompt)) << s->text();
  EXPECT_THAT(s->lastScreen(), HasSubstr("共 9 个条目，第 1/1 页\n"));
  s->sendLine("f");
  ASSERT_TRUE(s->waitForNext("过滤（路径或 gitignore 规则，留空显示全部）: "));
  s->sendLine("*.psd");
  ASSERT_TRUE(s->waitForNext(prompt));
  EXPECT_THAT(s->lastScreen(), ::testing::MatchesRegex("(.|\n)*   1\\. file .*art/cover.psd\n(.|\n)*"));
  s->sendLine("1");
  ASSERT_TRUE(s->waitForNext(kDirPrompt));
  const std::string dir = place_ / "psd";
  s->sendLine(dir);
  ASSERT_TRUE(s->waitForNext("[done] ✅ 已恢复 1 个文件 (5.0 kB)\n")) << s->text();
  // A partial read cannot check the sum over the whole object, so the program says that it checked
  // the frames it fetched.
  EXPECT_THAT(s->text(), HasSubstr("[info] 部分恢复: 已校验所取帧的校验和"));
  EXPECT_EQ(readTextFile(dir + "/art/cover.psd"), std::string(5000, 'p'));
  // Only ranges of the backup were read: the listing's and the restore's.
  for (const CosRequestRecord& r : cos().requests("GET")) {
    if (r.key == key_) EXPECT_THAT(r.note, HasSubstr("range=bytes=")) << "read whole";
  }
  continueToList(*s);
  s->sendLine("0");
  expectMainMenuAgain(*s);
  quit(*s);
}

TEST_F(RestoreMenu, CtrlCCancelsARestoreAndComesBackToTheList) {
  backUp();
  auto s = startMenu();
  choose(*s, "2");
  ASSERT_TRUE(s->waitForNext(kDirPrompt));
  // The object's download waits for its answer until it is cancelled.
  cos().delayGetNext(key_, absl::Seconds(120));
  s->sendLine(place_ / "cancelled");
  // The signal is sent only after this line, so that it arrives during the restore and not while
  // the folder prompt is still being answered.
  ASSERT_TRUE(s->waitForNext("[restore] 开始恢复备份: ")) << s->text();
  ASSERT_EQ(::kill(s->pid(), SIGINT), 0);
  // The limit of 30 seconds is well below the 120 the server holds its answer back, so the wait
  // can succeed only if the cancel breaks off the download.
  ASSERT_TRUE(s->waitForNext("恢复已取消，目标目录未改动\n", 30)) << s->text();
  continueToList(*s);
  // Not even the target folder may be left, nor a temporary one beside it.
  EXPECT_TRUE(treeOf(place_.path()).empty());
  s->sendLine("0");
  expectMainMenuAgain(*s);
  quit(*s);
}

TEST_F(RestoreMenu, AnEncryptedBackupAsksForThePassphraseOnceAVisit) {
  const AgeIdentity identity = *generateAgeIdentity();
  // Encrypting takes just the public recipient. The backup can therefore be made before any
  // identity file exists.
  backUp({formatAgeRecipient(identity.recipient)});
  ASSERT_TRUE(name_.ends_with(".tar.zst.age")) << name_;
  // The identity beside the configuration, protected by a passphrase.
  const std::string passphrase = "open sesame";
  std::string sealed;
  // Collects the encryptor's output in `sealed`. It is declared before the encryptor that writes
  // to it, so it is also destroyed after it.
  struct Sink final : ByteSink {
    std::string& out;
    explicit Sink(std::string& o) : out(o) {}
    Status write(std::span<const char> b) override {
      out.append(b.data(), b.size());
      return ok();
    }
    Status close() override { return ok(); }
  } sink(sealed);
  auto enc = AgeEncryptor::createForPassphrase(passphrase, 10, sink);
  ASSERT_TRUE(enc);
  ASSERT_TRUE((*enc)->write(formatAgeIdentityFile(identity, "2025-01-03T09:05:07Z").view()));
  // The encrypted text is complete only after close, so the file is written from `sealed` after
  // this.
  ASSERT_TRUE((*enc)->close());
  writeTextFile(work_ / "config/identity.age", sealed, 0600);

  auto s = startMenu();
  EXPECT_THAT(s->lastScreen(), HasSubstr("  1. " + name_));
  EXPECT_THAT(s->lastScreen(), HasSubstr("🔒"));
  choose(*s, "1");
  ASSERT_TRUE(s->waitForNext("请输入身份文件的口令: ")) << s->text();
  s->sendLine(passphrase);
  ASSERT_TRUE(s->waitForNext("[done] ✅ 备份可以恢复\n")) << s->text();
  continueToList(*s);

  // The same visit: no second question.
  const size_t from = s->lastMatchEnd();
  choose(*s, "3");
  ASSERT_TRUE(s->waitForNext("> "));
  s->sendLine("top.txt");
  ASSERT_TRUE(s->waitForNext("> "));
  s->sendLine("");
  // The inner parentheses make a std::string first; without them two character pointers would be
  // added, which does not compile.
  ASSERT_TRUE(s->waitForNext(kDirPrompt + ("~/ostrel-恢复/" + stem_) + "]: "));
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext("[done] ✅ 已恢复 1 个文件 (4 B)\n")) << s->text();
  EXPECT_EQ(s->text().find("请输入身份文件的口令: ", from), std::string::npos);
  EXPECT_EQ(readTextFile(home_ / ("ostrel-恢复/" + stem_ + "/top.txt")), "top\n");
  // Searched from the start of the session, so an echo of the typed passphrase would be found as
  // well.
  EXPECT_EQ(s->text().find(passphrase), std::string::npos);
  continueToList(*s);
  s->sendLine("0");
  expectMainMenuAgain(*s);
  quit(*s);
}

}  // namespace
}  // namespace ostrel::testing
