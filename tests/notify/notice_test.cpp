// The desktop notice's commands, run through the real child-process runner
// against stand-ins that write down the arguments they received, and the
// webhook address rules.
#include "notify/notice.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "notify/health_check.h"
#include "notify/privacy_hint.h"
#include "service/process.h"
#include "support/cos_server.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using ::testing::ElementsAre;
using testing::readTextFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeTextFile;

const std::string kAwkwardMessage = "备份失败: \"quoted\" 'single' \\ back\\slash\nsecond line $(id) `id`";

// A stand-in for `name` in `dir` that writes each argument it receives,
// NUL-terminated, to <dir>/<name>.args.
void writeStandIn(const TempDir& dir, const std::string& name) {
  writeTextFile(dir / name,
                "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$(dirname \"$0\")/" + name + ".args\"\n",
                0755);
}

std::vector<std::string> receivedArgs(const TempDir& dir, const std::string& name) {
  std::vector<std::string> out = absl::StrSplit(readTextFile(dir / (name + ".args")), '\0');
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

TEST(NoticeTest, TheMacNoticeTakesTheMessageAsAnArgument) {
  const std::vector<std::string> argv = osascriptNoticeArgs(kAwkwardMessage);
  EXPECT_THAT(argv, ElementsAre("osascript", "-e", "on run argv", "-e",
                                "display notification (item 1 of argv) with title \"Ostrel\"",
                                "-e", "end run", kAwkwardMessage));
  // The script text is fixed: none of the message is inside it.
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    EXPECT_EQ(argv[i].find("备份失败"), std::string::npos) << argv[i];
  }
  // Through the runner, the message arrives byte for byte as the last argument.
  TempDir bin;
  writeStandIn(bin, "osascript");
  std::vector<std::string> run = argv;
  run[0] = bin / "osascript";
  ASSERT_TRUE(runCommand(run));
  std::vector<std::string> expected(argv.begin() + 1, argv.end());
  EXPECT_EQ(receivedArgs(bin, "osascript"), expected);
}

TEST(NoticeTest, NotifySendOnThePathReceivesTheMessage) {
  TempDir bin;
  writeStandIn(bin, "notify-send");
  ScopedEnv path({{"PATH", bin.path() + ":/usr/bin:/bin"}}, {});
  NotifyConfig on;
  on.Macos = true;
  postNotice(on, kAwkwardMessage);
  EXPECT_THAT(receivedArgs(bin, "notify-send"),
              ElementsAre("--app-name=Ostrel", "--", "Ostrel", kAwkwardMessage));

  // Without the key (and not on a Mac) nothing is posted.
  ASSERT_EQ(::unlink((bin / "notify-send.args").c_str()), 0);
  postNotice(NotifyConfig(), "x");
  NotifyConfig off;
  off.Macos = false;
  postNotice(off, "x");
  EXPECT_FALSE(testing::pathExists(bin / "notify-send.args"));
}

// The hint names the file the system refused and the program to grant
// Full Disk Access, whatever spaces and characters they hold, and only for
// EPERM on a file.
TEST(PrivacyHintTest, NamesTheRefusedFileAndTheProgram) {
  const std::string path = "/Users/li lei/Documents/年度 报告.pdf";
  const std::string program = "/Applications/Ostrel Tools/ostrel";
  const Error denied =
      Error::wrap("压缩失败: %w", Error::wrap("打开文件失败: %w", fileError("open", path, EPERM)));
  EXPECT_EQ(privacyDenialHint(denied, program),
            "macOS 拒绝访问 /Users/li lei/Documents/年度 报告.pdf：请在 系统设置 → 隐私与安全性 → "
            "完全磁盘访问权限 中添加 /Applications/Ostrel Tools/ostrel");
  EXPECT_EQ(privacyDenialHint(fileError("open", path, EACCES), program), std::nullopt);
  EXPECT_EQ(privacyDenialHint(systemError("kill", EPERM), program), std::nullopt);
}

TEST(WebhookUrlTest, FormAndRedaction) {
  struct Case {
    std::string url;
    bool valid;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"https://hc-ping.com/0a1b2c3d-secret", true, "https://hc-ping.com"},
      {"https://example.org:8443/ping/tok?x=1", true, "https://example.org:8443"},
      {"https://example.org", true, "https://example.org"},
      {"http://hc-ping.com/0a1b2c3d-secret", true, "http://hc-ping.com"},
      {"ftp://hc-ping.com/0a1b2c3d-secret", false, "<无效地址>"},
      {"https:///only-path", false, "<无效地址>"},
      {"https://user:pw@example.org/x", false, "<无效地址>"},
      {"https://example.org/a b", false, "https://example.org"},
      {"hc-ping.com/abc", false, "<无效地址>"},
      {"", false, "<无效地址>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto checked = checkWebhookUrl(c.url);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!checked) {
      EXPECT_EQ(checked.error().message().find("secret"), std::string::npos);
    }
    EXPECT_EQ(redactedUrl(c.url), c.shown);
  }
}

}  // namespace
}  // namespace ostrel
