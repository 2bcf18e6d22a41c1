// The LaunchAgent's property list, byte for byte, and how it reaches the disk.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "service/launch_agent_plist.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::readTextFile;
using testing::TempDir;
using testing::writeTextFile;

// The document for a program, its directory and its two log paths, as they
// appear in the file (already escaped).
std::string expectedPlist(const std::string& program, const std::string& dir,
                          const std::string& out, const std::string& err) {
  // The four values go in exactly as given, so the expectation does not depend on xmlEscape. Any
  // change to the document's keys, indentation or order has to be made here too, and the text ends
  // without a line feed.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "    <key>Label</key>\n"
         "    <string>com.ostrel.daemon</string>\n"
         "    <key>ProgramArguments</key>\n"
         "    <array>\n"
         "        <string>" +
         program +
         "</string>\n"
         "        <string>--daemon</string>\n"
         "    </array>\n"
         "    <key>RunAtLoad</key>\n"
         "    <true/>\n"
         "    <key>KeepAlive</key>\n"
         "    <true/>\n"
         "    <key>WorkingDirectory</key>\n"
         "    <string>" +
         dir +
         "</string>\n"
         "    <key>StandardOutPath</key>\n"
         "    <string>" +
         out +
         "</string>\n"
         "    <key>StandardErrorPath</key>\n"
         "    <string>" +
         err +
         "</string>\n"
         "    <key>EnvironmentVariables</key>\n"
         "    <dict>\n"
         "        <key>PATH</key>\n"
         "        <string>/usr/local/bin:/usr/bin:/bin</string>\n"
         "    </dict>\n"
         "    <key>ProcessType</key>\n"
         "    <string>Background</string>\n"
         "</dict>\n"
         "</plist>";
}

// The directory is what precedes the last slash, and the log paths are built on it. "/ostrel"
// gives "/" and "/logs/daemon.log" with a single slash; "unknown" gives "." but plain
// "logs/daemon.log" without a leading "./".
TEST(LaunchAgentPlist, DocumentForEachKindOfProgramPath) {
  struct Case {
    // program is the raw path handed in; the want fields hold the text after escaping.
    std::string program, wantProgram, wantDir, wantOut, wantErr;
  };
  const Case cases[] = {
      {"/Users/li/ostrel/ostrel", "/Users/li/ostrel/ostrel", "/Users/li/ostrel",
       "/Users/li/ostrel/logs/daemon.log", "/Users/li/ostrel/logs/daemon-error.log"},
      // Markup characters in the path are written as entity references.
      {"/Users/li/a&b <c>/ostrel", "/Users/li/a&amp;b &lt;c&gt;/ostrel",
       "/Users/li/a&amp;b &lt;c&gt;", "/Users/li/a&amp;b &lt;c&gt;/logs/daemon.log",
       "/Users/li/a&amp;b &lt;c&gt;/logs/daemon-error.log"},
      // No path known: the job names "unknown" and works relative to ".".
      {"unknown", "unknown", ".", "logs/daemon.log", "logs/daemon-error.log"},
      // A program in the root directory works in the root, not in "".
      {"/ostrel", "/ostrel", "/", "/logs/daemon.log", "/logs/daemon-error.log"},
      // Chinese names pass through unchanged as UTF-8.
      {"/Users/李/备份 工具/ostrel", "/Users/李/备份 工具/ostrel", "/Users/李/备份 工具",
       "/Users/李/备份 工具/logs/daemon.log", "/Users/李/备份 工具/logs/daemon-error.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    std::string doc = launchAgentPlist("com.ostrel.daemon", c.program);
    EXPECT_EQ(doc, expectedPlist(c.wantProgram, c.wantDir, c.wantOut, c.wantErr));
    // expectedPlist has no final line feed either. Saying it separately catches a line feed added
    // to both documents.
    EXPECT_FALSE(doc.ends_with("\n"));
  }
}

// XML 1.0 cannot hold characters such as 0x01 or 0x1b, not even as references, so escaping would
// not help and the path is refused.
TEST(LaunchAgentPlist, AProgramPathWithAControlCharacterIsRefused) {
  // The Chinese path matters because its UTF-8 bytes lie above 0x7f: where char is signed they are
  // negative, and a simple "less than 0x20" test would take them for control characters.
  for (const char* path : {"/Users/me/bin/ostrel", "/Users/me/备份 工具/ostrel", "unknown"}) {
    EXPECT_TRUE(checkLaunchAgentProgramPath(path).has_value()) << path;
  }
  struct Case {
    std::string path;
    // The error shows the character in visible form, so a line feed becomes a backslash and an n,
    // and 0x1b becomes "\x1b". Printing the message therefore cannot break the line or drive the
    // terminal.
    const char* shown;
  } cases[] = {
      {"/Users/me/a\nb/ostrel", "/Users/me/a\\nb/ostrel"},
      {"/Users/me/a\rb/ostrel", "/Users/me/a\\rb/ostrel"},
      {"/Users/me/\x1b[2J/ostrel", "/Users/me/\\x1b[2J/ostrel"},
      {"/Users/me/\x01/ostrel", "/Users/me/\\x01/ostrel"},
  };
  for (const auto& c : cases) {
    auto checked = checkLaunchAgentProgramPath(c.path);
    ASSERT_FALSE(checked.has_value()) << c.shown;
    EXPECT_EQ(checked.error().message(),
              std::string("程序路径含有控制字符，无法写入 plist: ") + c.shown);
  }
}

// Quotes stay as they are, which is valid in element text, the place where the plist puts these
// values. Escaping is not repeatable: "&amp;" turns into "&amp;amp;", so a value must pass through
// exactly once.
TEST(LaunchAgentPlist, EscapesOnlyTheMarkupCharacters) {
  EXPECT_EQ(xmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d\"e'f");
  EXPECT_EQ(xmlEscape("&amp;"), "&amp;amp;");
  EXPECT_EQ(xmlEscape(""), "");
}

TEST(LaunchAgentPlist, ReplaceCreatesWithMode0644AndKeepsAnExistingMode) {
  TempDir dir;
  const std::string path = dir / "com.ostrel.daemon.plist";
  // The mode of a new file depends on the process's mask, so it is fixed for this one call and put
  // back afterwards.
  mode_t old = ::umask(022);
  ASSERT_TRUE(replaceFileContent(path, "first"));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 07777 also covers the setuid, setgid and sticky bits, so none of them may be set.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(readTextFile(path), "first");

  // 0600 differs from the mode of a newly created file, so the check below can tell a kept mode
  // from a fresh one.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(replaceFileContent(path, "second, longer than the first"));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readTextFile(path), "second, longer than the first");
}

TEST(LaunchAgentPlist, ReplaceIsOneStepAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir / "job.plist";
  writeTextFile(path, "old document");
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // The old file still holds its inode while the new one is written, so the two numbers compared
  // below must differ if the file was replaced and not rewritten in place.
  ASSERT_TRUE(replaceFileContent(path, "new document"));
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A new inode took the name: a reader that had the old file open keeps
  // reading the whole old document.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(readTextFile(path), "new document");
  // -A also lists names that start with a dot, so a hidden temporary file left behind would show
  // up.
  auto listing = testing::runProcess({"/bin/ls", "-A", dir.path()});
  EXPECT_EQ(listing.out, "job.plist\n");
}

TEST(LaunchAgentPlist, ReplaceFailureLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir / "job.plist";
  writeTextFile(path, "old document");
  // Root is not held back by the directory's mode, so the replacement would succeed and there
  // would be no failure to check.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  // Only the directory loses its write permission; the file itself stays writable. Writing in
  // place would still work, so the expected failure also shows that the replacement needs to
  // create a name in the directory. The mode is put back before the checks, so that the directory
  // can be removed even if one fails.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  auto r = replaceFileContent(path, "new document");
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Permission denied"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(readTextFile(path), "old document");
}

}  // namespace
}  // namespace ostrel
