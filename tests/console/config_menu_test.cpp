// The configuration menu in a real terminal: status block, validation, reset,
// the connection test, the file view with the key masked, and the editor.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "console_fixture.h"

namespace ostrel::testing {
namespace {

// Most tests follow one path: write a configuration, openMenu(), runOption(), compare the returned
// text, leave(). The helpers rely on the session standing at a known prompt, so a test that skips
// a pause makes the next wait fail.
class ConfigMenu : public ConsoleTest {
 protected:
  // Opens the configuration menu from the main menu.
  std::unique_ptr<PtySession> openMenu(const std::map<std::string, std::string>& env = {}) {
    auto s = start(env);
    s->sendLine("2");
    EXPECT_TRUE(s->waitForNext(kConfigPrompt)) << s->text();
    return s;
  }

  // Runs one option and returns what it printed up to its (first) pause.
  std::string runOption(PtySession& s, const std::string& option) {
    // The session must be at the menu prompt. The returned text starts after that prompt and
    // includes the pause line, so exact comparisons have to end with kPause. Tests call this
    // repeatedly in one session and compare just the latest option's output.
    s.sendLine(option);
    EXPECT_TRUE(s.waitForNext(kPause)) << s.text();
    return between(s.text(), kConfigPrompt, "");
  }

  // Validates `cfg` and expects `lines` between the schedule's line and the
  // verdict (a problem's or a pass's); returns what the validation printed.
  std::string expectValidationTail(const Config& cfg, const std::string& lines, bool problem) {
    // The three pieces are searched as one string, so an empty `lines` also proves that nothing
    // stands between the schedule's line and the verdict. The configuration must have its schedule
    // disabled.
    writeConfig(cfg);
    auto s = openMenu();
    const std::string out = runOption(*s, "2");
    const std::string expected =
        "[info] 📋 定时任务已禁用\n" + lines +
        (problem ? "[warn] ⚠️  配置存在问题，请修复后重试\n" : "[info] 🎉 配置验证通过！\n");
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    leave(*s);
    return out;
  }

  // Expects a session at its last pause: Enter returns to the menu, "0" to the main menu, and
  // quit() ends the program. After an error screen with two pauses the caller has to answer the
  // first one itself.
  void leave(PtySession& s) {
    s.sendLine("");
    EXPECT_TRUE(s.waitForNext(kConfigPrompt));
    s.sendLine("0");
    EXPECT_TRUE(s.waitForNext(kMainPrompt));
    quit(s);
  }
};

// Draws the menu for a valid file without a key, then for a broken file, then for a missing one,
// all in one session.
TEST_F(ConfigMenu, StatusBlockAndOptions) {
  Config cfg = goodConfig();
  cfg.Cos.SecretKey = "";
  writeConfig(cfg);
  auto s = openMenu();
  EXPECT_EQ(s->lastScreen(), "🔧 配置管理\n" + std::string(30, '-') +
                                 "\n当前配置状态: ✅ 配置文件存在\n配置文件格式: ✅ 有效\n"
                                 "COS认证信息: ❌ 未配置\nCOS桶名称: ✅ " +
                                 cos().bucket() + "\n备份目录: ✅ " + source_.path() +
                                 "\n\n请选择操作:\n  1. 编辑配置文件\n  2. 验证配置有效性\n"
                                 "  3. 重置为默认配置\n  4. 测试 COS 连接\n  5. 查看配置文件内容\n"
                                 "  0. 返回主菜单\n" +
                                 kConfigPrompt);
  // Broken, then missing: each drawing reads the file afresh.
  writeConfigText("[cos\n");
  // The last answer is a full-width digit one. Options are matched as exact text, so neither it
  // nor "00" may be taken for "1" or "0".
  for (const char* answer : {"9", "00", "１"}) {
    s->sendLine(answer);
    ASSERT_TRUE(s->waitForNext(kPause));
    EXPECT_EQ(between(s->text(), kConfigPrompt, ""),
              "[warn] 无效选项，请重新选择\n\n" + std::string(kPause));
    s->sendLine("");
    ASSERT_TRUE(s->waitForNext(kConfigPrompt));
  }
  // With a file that does not parse, the lines about credentials, bucket and directory are left
  // out, since there are no values to show.
  EXPECT_NE(s->lastScreen().find(
                "\n当前配置状态: ✅ 配置文件存在\n配置文件格式: ❌ 解析错误\n\n请选择操作:"),
            std::string::npos);
  ASSERT_EQ(::unlink((work_ / "config/config.toml").c_str()), 0);
  // The empty answer is itself an invalid option and leads to a pause. The second Enter redraws
  // the menu, which is when the missing file is noticed.
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kPause));
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kConfigPrompt));
  EXPECT_NE(s->lastScreen().find("\n当前配置状态: ❌ 配置文件不存在\nCOS连接状态: ❌ 无法测试\n\n"),
            std::string::npos);
  s->sendLine("0");
  ASSERT_TRUE(s->waitForNext(kMainPrompt));
  quit(*s);
}

// The template's placeholder credentials and bucket count as configured, because validation looks
// at the settings without contacting COS. The missing ./data is the one problem.
TEST_F(ConfigMenu, ValidationOfTheDefaultTemplate) {
  writeConfigText(defaultConfigText());
  const std::string common =
      "[info] ✅ 配置文件格式正确\n"
      "[info] ✅ 腾讯云 COS SecretID 已配置\n"
      "[info] ✅ 腾讯云 COS SecretKey 已配置\n"
      "[info] ✅ COS 区域已配置: ap-shanghai\n"
      "[info] ✅ COS 桶名称已配置: your-bucket-name-appid\n"
      "[info] ✅ COS 存储前缀已配置: backup/\n";
  auto s = openMenu();
  EXPECT_EQ(runOption(*s, "2"), common +
                                    "[warn] ⚠️  备份目录不存在: ./data\n"
                                    "[info] 📋 定时任务已禁用\n"
                                    "[warn] ⚠️  配置存在问题，请修复后重试\n\n" +
                                    kPause);
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kConfigPrompt));
  // The relative ./data is resolved against the program's working directory. Creating it there
  // turns the verdict around within the same session, so the directory is looked at on each
  // validation.
  ASSERT_EQ(::mkdir((work_ / "data").c_str(), 0755), 0);
  EXPECT_EQ(runOption(*s, "2"), common +
                                    "[info] ✅ 备份目录已配置: ./data\n"
                                    "[info] 📋 定时任务已禁用\n"
                                    "[info] 🎉 配置验证通过！\n\n" +
                                    kPause);
  leave(*s);
}

// Settings the program does not read are named, and do not fail the check:
// two lines appended to the template land in [backup.schedule].
TEST_F(ConfigMenu, ValidationNamesTheSettingsItDoesNotRead) {
  // "verbose" has to come before the first table header, since a TOML key belongs to the table
  // opened last. Appended at the end it would be reported under another table.
  writeConfigText("verbose = true\n" + defaultConfigText() +
                  "exclude = [\"private/\"]\nupload_limit = \"1MB\"\n[colour]\nx = 1\n");
  ASSERT_EQ(::mkdir((work_ / "data").c_str(), 0755), 0);
  auto s = openMenu();
  const std::string out = runOption(*s, "2");
  // The unknown settings come right after the format line and before the first known one. For a
  // key that exists in another table the warning adds where it belongs. [colour] is named once as
  // a table, without its key x.
  EXPECT_TRUE(out.starts_with("[info] ✅ 配置文件格式正确\n"
                              "[warn] ⚠️  未知配置项: verbose\n"
                              "[warn] ⚠️  未知配置项: backup.schedule.exclude（应在 [backup] 中）\n"
                              "[warn] ⚠️  未知配置项: backup.schedule.upload_limit（应在 [cos] 中）\n"
                              "[warn] ⚠️  未知配置项: [colour]\n"
                              "[info] ✅ 腾讯云 COS SecretID 已配置\n"))
      << out;
  EXPECT_NE(out.find("[info] 🎉 配置验证通过！\n"), std::string::npos) << out;
  leave(*s);
}

TEST_F(ConfigMenu, ValidationOfTheSchedule) {
  struct Case {
    int64_t hour, minute;
    std::string zone;
    std::string lines;
    bool problem;
  };
  // Covers both sides of the ranges: hour 24 and -1 and minute 60 fail, while 23, 0 and 59 are
  // accepted. With 24:99 only the hour is reported. A missing time zone is a warning that still
  // passes, an unknown one is a problem. 7 and 5 are shown padded as 07:05.
  const Case cases[] = {
      {24, 99, "Asia/Shanghai",
       "[warn] ⚠️  定时任务小时配置无效\n[info] ✅ 定时任务时区已配置: "
       "Asia/Shanghai\n",
       true},
      {-1, 0, "UTC",
       "[warn] ⚠️  定时任务小时配置无效\n[info] ✅ 定时任务时区已配置: "
       "UTC\n",
       true},
      {23, 60, "Local",
       "[warn] ⚠️  定时任务分钟配置无效\n[info] ✅ 定时任务时区已配置: "
       "Local\n",
       true},
      {7, 5, "",
       "[info] ✅ 定时任务已配置: 07:05\n[warn] ⚠️  "
       "定时任务时区未配置，将使用系统时区\n",
       false},
      {0, 59, "Mars/Olympus",
       "[info] ✅ 定时任务已配置: 00:59\n[warn] ⚠️  定时任务时区配置无效: "
       "Mars/Olympus\n"
       "[warn] ⚠️  支持的时区格式: Asia/Shanghai, America/New_York, Europe/London 等\n",
       true},
  };
  for (const Case& c : cases) {
    Config cfg = goodConfig();
    // The menu is opened on a file with no key and no schedule, and the file under test is written
    // only afterwards. The result therefore also depends on validation reading the file again
    // instead of using what was loaded at start.
    cfg.Cos.SecretKey = "";
    writeConfig(cfg);
    auto s = openMenu();
    cfg.Cos.SecretKey = "k";
    cfg.Backup.Schedule = {.Enabled = true, .Hour = c.hour, .Minute = c.minute, .Timezone = c.zone};
    writeConfig(cfg);
    const std::string out = runOption(*s, "2");
    const std::string expected =
        "[info] ✅ 备份目录已配置: " + source_.path() + "\n" + c.lines +
        (c.problem ? "[warn] ⚠️  配置存在问题，请修复后重试\n"
                   : "[info] 🎉 配置验证通过！\n");
    EXPECT_NE(out.find(expected), std::string::npos) << c.hour << ":" << c.minute << "\n" << out;
    leave(*s);
  }
}

// The [notify] settings: the webhook's form (its path never shown) and the
// alarm age. Without them nothing is added.
TEST_F(ConfigMenu, ValidationOfTheNotifySettings) {
  struct Case {
    std::string webhook;
    int64_t hours;
    std::string lines;
    bool problem;
  };
  // Plain http draws a warning but passes, while another scheme is a problem. An age of 48 adds no
  // line, 0 is reported as the alarm being off, and a negative number is a problem.
  const Case cases[] = {
      {"https://hc-ping.com/secret-token", 48,
       "[info] ✅ 健康检查地址已配置: https://hc-ping.com\n", false},
      {"http://hc-ping.com/secret-token", 48,
       "[info] ✅ 健康检查地址已配置: http://hc-ping.com\n"
       "[warn] ⚠️  健康检查地址使用 http，令牌以明文传输\n",
       false},
      {"ftp://hc-ping.com/secret-token", 48,
       "[warn] ⚠️  健康检查地址格式无效: 地址须以 https:// 或 http:// 开头并带有主机名\n", true},
      {"", -5, "[warn] ⚠️  告警时间配置无效，应为 0 或正整数小时\n", true},
      {"", 0, "[info] 📋 备份停滞告警已关闭\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.webhook + " " + std::to_string(c.hours));
    Config cfg = goodConfig();
    cfg.Notify.Webhook = c.webhook;
    cfg.Notify.AlertAfterHours = c.hours;
    const std::string out = expectValidationTail(cfg, c.lines, c.problem);
    // Checked for every row, including the rejected ftp address, whose message must explain the
    // fault without quoting the URL.
    EXPECT_EQ(out.find("secret-token"), std::string::npos) << out;
  }
}

// [encryption]: its line just before the verdict; a key that does not read
// is a problem named by its position. Without the table nothing is added.
TEST_F(ConfigMenu, ValidationOfTheEncryptionSettings) {
  struct Case {
    std::optional<std::vector<std::string>> recipients;
    std::string lines;
    bool problem;
  };
  const std::string key = "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj";
  // The same key given twice counts as two, so duplicates are not merged. In the second row the
  // bad key is number 2, counted from one, and its warning takes the place of the line with the
  // count. nullopt stands for a file without the table.
  const Case cases[] = {
      {std::vector<std::string>{key, key}, "[info] 🔒 加密: 已启用 (2 个公钥)\n", false},
      {std::vector<std::string>{key, "age1xyz"},
       "[warn] ⚠️  配置错误: [encryption] recipients 的第 2 个公钥无效: age 公钥格式错误 (Bech32 校验失败)\n",
       true},
      {std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    Config cfg = goodConfig();
    cfg.Encryption.Recipients = c.recipients;
    expectValidationTail(cfg, c.lines, c.problem);
  }
}

TEST_F(ConfigMenu, ValidationNamesTheStreamAndSeekableSettingsWhenTheyAreSet) {
  struct Case {
    // A pointer to member lets one loop set either field: `cfg.Backup.*c.member` is the Stream or
    // Seekable of that configuration.
    std::optional<bool> BackupConfig::*member;
    bool on;
    const char* line;
  };
  // Setting a field to false prints a line of its own too, which is why the fields are optional:
  // an explicit false differs from a setting that is absent.
  const Case cases[] = {
      {&BackupConfig::Stream, true, "[info] ✅ 边压缩边上传: 已开启，归档不写入磁盘\n"},
      {&BackupConfig::Stream, false, "[info] ✅ 边压缩边上传: 已关闭，磁盘空间不足时备份失败\n"},
      {&BackupConfig::Seekable, true, "[info] ✅ 分帧归档: 已开启，部分恢复只取所需的帧\n"},
      {&BackupConfig::Seekable, false, "[info] ✅ 分帧归档: 已关闭，归档为单个压缩帧\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Config cfg = goodConfig();
    cfg.Backup.*c.member = c.on;
    writeConfig(cfg);
    auto s = openMenu();
    const std::string out = runOption(*s, "2");
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_NE(out.find("[info] 🎉 配置验证通过！\n"), std::string::npos) << out;
    leave(*s);
  }
}

TEST_F(ConfigMenu, ValidationOfTheOptionalSettings) {
  struct Case {
    std::optional<std::string> limit;
    std::optional<std::vector<std::string>> exclude;
    std::optional<int64_t> threads;
    std::string cosLine, backupLines;
    bool problem;
  };
  // The first row counts all three entries, the note and the negated pattern included. In the
  // second, the two bad patterns are each named with a reason, "*.tmp" is not mentioned and no
  // count is printed. Zero threads means automatic, while -1 is a problem.
  const Case cases[] = {
      {"5MB", std::vector<std::string>{"*.tmp", "# note", "!keep.tmp"}, 4,
       "[info] ✅ 上传限速已配置: 5MB\n",
       "[info] ✅ 排除规则已配置: 3 条\n[info] ✅ 压缩线程上限已配置: 4\n", false},
      {"fast", std::vector<std::string>{"a[", "*.tmp", "x\\"}, -1,
       "[warn] ⚠️  上传限速配置无效: fast\n",
       "[warn] ⚠️  排除规则无效: a[ ([ 没有对应的 ])\n"
       "[warn] ⚠️  排除规则无效: x\\ (末尾的 \\ 后没有字符)\n"
       "[warn] ⚠️  压缩线程数配置无效，应为 0 或正整数: -1\n",
       true},
      {std::nullopt, std::nullopt, 0, "", "[info] 📋 压缩线程数: 自动\n", false},
  };
  for (const Case& c : cases) {
    Config cfg = goodConfig();
    cfg.Cos.UploadLimit = c.limit;
    cfg.Backup.Exclude = c.exclude;
    cfg.Backup.Threads = c.threads;
    writeConfig(cfg);
    auto s = openMenu();
    const std::string out = runOption(*s, "2");
    // One contiguous string from the prefix line to the last backup line, so it fixes the order
    // too: the upload limit goes before the directory, the patterns and threads after it. In the
    // last row it proves that unset options print nothing there.
    const std::string expected = "[info] ✅ COS 存储前缀已配置: " + cfg.Cos.Prefix + "\n" +
                                 c.cosLine + "[info] ✅ 备份目录已配置: " + source_.path() + "\n" +
                                 c.backupLines;
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    EXPECT_NE(out.find(c.problem ? "[warn] ⚠️  配置存在问题，请修复后重试\n"
                                 : "[info] 🎉 配置验证通过！\n"),
              std::string::npos)
        << out;
    leave(*s);
  }
}

// The file is valid TOML, but keep_days holds a string that the loader refuses. None of the usual
// validation lines may come before the error.
TEST_F(ConfigMenu, ValidationOfABrokenFileIsOneErrorScreen) {
  writeConfigText("[cos]\nkeep_days = \"many\"\n");
  auto s = openMenu();
  const std::string out = runOption(*s, "2");
  EXPECT_TRUE(out.starts_with("[error] 配置文件解析失败: ")) << out;
  EXPECT_TRUE(out.ends_with("\n[info] 建议解决方案:\n[info]   1. 检查配置文件格式和内容\n\n" +
                            std::string(kPause)))
      << out;
  // One pause only: Enter brings the menu back.
  leave(*s);
}

TEST_F(ConfigMenu, ResetAsksFirst) {
  const std::string custom = "[cos]\nsecret_id = \"mine\"\n";
  struct Case {
    std::string answer;
    bool accepted;
  };
  // Case and surrounding blanks are ignored, so "YES" and " yes " are accepted. Other answers, the
  // empty one included, mean no, as the capital N in the prompt says.
  for (const Case& c : {Case{"y", true}, Case{"YES", true}, Case{" yes ", true}, Case{"是", false},
                        Case{"n", false}, Case{"", false}}) {
    // Written anew for each answer, because an accepted reset has replaced the file in the round
    // before.
    writeConfigText(custom);
    auto s = openMenu();
    s->sendLine("3");
    ASSERT_TRUE(s->waitForNext("确认重置？这将丢失当前配置 [y/N]: "));
    EXPECT_EQ(between(s->text(), kConfigPrompt, ""),
              "⚠️  警告: "
              "即将重置配置文件为默认设置\n这将丢失当前的所有配置\n\n"
              "确认重置？这将丢失当前配置 [y/N]: ");
    s->sendLine(c.answer);
    ASSERT_TRUE(s->waitForNext(kPause));
    const std::string out = between(s->text(), "[y/N]: ", "");
    if (c.accepted) {
      // The whole file is compared, so a reset has to restore the template's text exactly, and a
      // declined one has to leave the custom file untouched.
      EXPECT_EQ(configText(), defaultConfigText()) << c.answer;
      EXPECT_NE(out.find("[info] ✅ 配置文件已重置为默认设置\n\n" + std::string(kPause)),
                std::string::npos)
          << out;
    } else {
      EXPECT_EQ(configText(), custom) << c.answer;
      EXPECT_EQ(out, "[info] 取消重置配置\n\n" + std::string(kPause)) << c.answer;
    }
    leave(*s);
  }
}

// A COS that takes the request and never answers: the test gives up after
// 10 s and says so, rather than waiting a minute without a word.
TEST_F(ConfigMenu, ConnectionTestAgainstACosThatNeverAnswersEndsInTenSeconds) {
  writeConfig(goodConfig());
  auto s = openMenu();
  // Set once the menu is up, so that the GET it holds is the connection test's own.
  cos().stallNext("GET", 1);
  const auto began = std::chrono::steady_clock::now();
  const std::string out = runOption(*s, "4");
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The lower bound is half a second under the 10 s limit to allow for timer and terminal delays,
  // yet high enough to catch a request that fails early. The upper bound stays far below a minute.
  EXPECT_GE(took, 9.5);
  EXPECT_LT(took, 15.0);
  EXPECT_NE(out.find("[error] COS 连接测试失败: COS 连接测试失败: 请求 COS 失败: 请求在 10s "
                     "内没有完成\n"),
            std::string::npos)
      << out;
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kPause));
  leave(*s);
}

// Goes through the outcomes in one session, from success to a file that is gone. They differ in
// their number of pauses, so the Enters after each step must match: two after a refused request,
// one after the others.
TEST_F(ConfigMenu, ConnectionTest) {
  // Success.
  writeConfig(goodConfig());
  auto s = openMenu();
  std::string out = runOption(*s, "4");
  EXPECT_EQ(out,
            "[info] 正在测试 COS 连接...\n[check] 正在测试 COS 连接...\n[check] COS 连接成功\n"
            "[info] ✅ COS 连接测试成功\n[info] ✅ 认证信息正确\n[info] ✅ 桶访问权限正常\n\n" +
                std::string(kPause));
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kConfigPrompt));

  // COS refuses: the error screen, then a second pause.
  cos().failNext("GET", 1, 403);
  // The refusal is set for one GET only, so the later steps meet a server that answers normally
  // again.
  out = runOption(*s, "4");
  EXPECT_NE(out.find("[error] COS 连接测试失败: COS 连接测试失败: "), std::string::npos) << out;
  EXPECT_TRUE(
      out.ends_with("[info] 建议解决方案:\n"
                    "[info]   1. 1. 检查 SecretID 和 SecretKey 是否正确\n"
                    "[info]   2. 2. 确认桶名称格式为 'name-appid'\n"
                    "[info]   3. 3. 验证区域配置是否正确\n"
                    "[info]   4. 4. 检查网络连接是否正常\n\n" +
                    std::string(kPause)))
      << out;
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kPause));
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kConfigPrompt));

  // Credentials or bucket missing: one line and one pause, no request.
  const size_t requests = cos().requests("GET").size();
  Config cfg = goodConfig();
  cfg.Cos.SecretID = "";
  writeConfig(cfg);
  EXPECT_EQ(runOption(*s, "4"), "[error] ❌ 腾讯云 COS 认证信息未配置\n\n" + std::string(kPause));
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kConfigPrompt));
  cfg = goodConfig();
  cfg.Cos.Bucket = "";
  writeConfig(cfg);
  EXPECT_EQ(runOption(*s, "4"), "[error] ❌ COS 桶名称未配置\n\n" + std::string(kPause));
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kConfigPrompt));
  // Compared with the count taken before the two incomplete configurations: both must be turned
  // away before anything is sent to the server.
  EXPECT_EQ(cos().requests("GET").size(), requests);

  // A client that cannot be made: its error screen ends the action.
  cfg = goodConfig();
  // The slash makes the bucket name unusable, so the failure comes from creating the client,
  // before a connection is tried.
  cfg.Cos.Bucket = "bad/name-1";
  writeConfig(cfg);
  out = runOption(*s, "4");
  EXPECT_TRUE(out.starts_with("[info] 正在测试 COS 连接...\n[error] 创建COS客户端失败: ")) << out;
  EXPECT_TRUE(out.ends_with("[info]   1. 检查配置文件和网络连接\n\n" + std::string(kPause)));
  s->sendLine("");
  ASSERT_TRUE(s->waitForNext(kConfigPrompt));

  // A file that does not load.
  ASSERT_EQ(::unlink((work_ / "config/config.toml").c_str()), 0);
  out = runOption(*s, "4");
  EXPECT_TRUE(out.starts_with("[error] 加载配置失败: ")) << out;
  EXPECT_TRUE(
      out.ends_with("[info]   1. 检查配置文件是否存在和格式是否正确\n\n" + std::string(kPause)));
  leave(*s);
  // Looks over the whole session, so neither the successful test nor one of the error screens may
  // have shown the key.
  expectNoSecret(*s);
}

TEST_F(ConfigMenu, FileViewMasksTheSecretKey) {
  writeConfig(goodConfig());
  // The key written in another letter case and quote style, with a comment.
  const std::string key = cos().secretKey();
  // Eight asterisks and the key's last four characters make 12. The padding below is key.size() -
  // 12, which as an unsigned number would wrap to a huge value for a shorter key.
  ASSERT_GT(key.size(), 12u);
  // Replaces the text from "secret_key" to the end of its line and keeps the indentation before
  // it. It reads the file on each call, so both calls must come before the stored text is written:
  // that spells the key "Secret_Key", which this search would not find.
  auto withKeyLine = [&](const std::string& line) {
    std::string text = configText();
    const size_t at = text.find("secret_key");
    return text.replace(at, text.find('\n', at) - at, line);
  };
  const std::string stored = withKeyLine("Secret_Key = '" + key + "'  # 密钥");
  // The spaces after the closing quote make up for the characters removed, so the comment keeps
  // its column. A key of 32 characters would get 20 spaces.
  const std::string shown = withKeyLine("Secret_Key = '********" + key.substr(key.size() - 4) +
                                        "'" + std::string(key.size() - 12, ' ') + "  # 密钥");
  writeConfigText(stored);

  auto s = openMenu();
  EXPECT_EQ(runOption(*s, "5"), "[info] 配置文件内容:\n[info] 文件路径: config/config.toml\n" +
                                    std::string(50, '=') + "\n" + shown + "\n" +
                                    std::string(50, '=') + "\n\n" + kPause);
  leave(*s);
  expectNoSecret(*s);

  // A file removed while the menu is up (start-up writes a missing one).
  auto s2 = openMenu();
  ASSERT_EQ(::unlink((work_ / "config/config.toml").c_str()), 0);
  EXPECT_EQ(runOption(*s2, "5"), "[error] 配置文件不存在\n\n" + std::string(kPause));
  leave(*s2);
}

TEST_F(ConfigMenu, FileViewMasksTheWebhookPath) {
  // The webhook's token is in its path and query: the view shows the scheme
  // and host, as the logs do, whether or not the file loads.
  const std::string token = "ping/0f3c9e1d-tok?key=Q7r";
  writeConfig(goodConfig());
  const std::string base = configText();
  // The second tail leaves an unclosed table header, so the file no longer parses. The masking
  // must then work on the text itself and not on loaded values.
  for (const std::string tail : {"", "\n[broken"}) {
    SCOPED_TRACE(tail);
    const std::string stored =
        base + "\n[notify]\n  Webhook = \"https://hc.example.com/" + token +
        "\"  # 健康检查" + tail + "\n";
    writeConfigText(stored);
    std::string shown = stored;
    // The replaced part starts at the slash before the token and ends with the closing quote. For
    // this token of 25 characters that is 27, and the replacement is as long: 10 for the slash,
    // asterisks and quote, then 17 spaces.
    shown.replace(shown.find(token) - 1, token.size() + 2,
                  "/********\"" + std::string(token.size() - 8, ' '));
    const std::string key = cos().secretKey();
    // The secret key's line is masked in the same view. No spaces are added here, unlike in the
    // test above, where a comment follows the value.
    shown.replace(shown.find(key), key.size(), "********" + key.substr(key.size() - 4));
    auto s = openMenu();
    EXPECT_EQ(runOption(*s, "5"), "[info] 配置文件内容:\n[info] 文件路径: config/config.toml\n" +
                                      std::string(50, '=') + "\n" + shown + "\n" +
                                      std::string(50, '=') + "\n\n" + kPause);
    leave(*s);
    // The session's full text is searched, so the token must not have appeared on another screen
    // either.
    EXPECT_EQ(s->text().find("0f3c9e1d"), std::string::npos);
  }
}

TEST_F(ConfigMenu, EditRunsTheEditorOnTheFile) {
  writeConfig(goodConfig());
  writeTextFile(bin_ / "fake-editor",
                "#!/bin/sh\n"
                "printf '%s|' \"$@\" > \"$(dirname \"$0\")/editor-args\"\n"
                "[ -t 0 ] && echo tty >> \"$(dirname \"$0\")/editor-args\"\n"
                "echo '# edited' >> \"$2\"\n",
                0755);
  // VISUAL must win over EDITOR, which names a command that always fails. The double space checks
  // that the value is split at runs of blanks.
  auto s = openMenu({{"VISUAL", "fake-editor  --wait"}, {"EDITOR", "false"}});
  EXPECT_EQ(runOption(*s, "1"),
            "[info] 正在打开配置文件编辑器...\n[info] 配置文件编辑完成\n\n" + std::string(kPause));
  // Exactly two arguments arrived, with no empty one from the double space, and the editor was
  // given the real terminal as its input.
  EXPECT_EQ(readTextFile(bin_ / "editor-args"), "--wait|config/config.toml|tty\n");
  EXPECT_TRUE(configText().ends_with("# edited\n"));
  leave(*s);

  // The editor fails; then the file is gone: the error screen and a second pause.
  auto s2 = openMenu({{"EDITOR", "false"}});
  std::string out = runOption(*s2, "1");
  EXPECT_TRUE(
      out.starts_with("[info] 正在打开配置文件编辑器...\n[error] 无法打开编辑器: exit status 1\n"))
      << out;
  EXPECT_TRUE(
      out.ends_with("[info] 建议解决方案:\n"
                    "[info]   1. 1. 检查文件路径是否正确\n"
                    "[info]   2. 2. 确有编辑器权限\n"
                    "[info]   3. 3. 手动编辑配置文件: config/config.toml\n\n" +
                    std::string(kPause)))
      << out;
  // After the error screen the first Enter leads to a second pause and only the next one to the
  // menu.
  s2->sendLine("");
  ASSERT_TRUE(s2->waitForNext(kPause));
  s2->sendLine("");
  ASSERT_TRUE(s2->waitForNext(kConfigPrompt));
  ASSERT_EQ(::unlink((work_ / "config/config.toml").c_str()), 0);
  // EDITOR is still the failing command, but the message now names the missing file instead of an
  // exit status.
  out = runOption(*s2, "1");
  EXPECT_TRUE(
      out.starts_with("[info] 正在打开配置文件编辑器...\n"
                      "[error] 无法打开编辑器: 文件不存在: config/config.toml\n"))
      << out;
  // Answers the first of the two pauses, since leave() takes care of just one.
  s2->sendLine("");
  ASSERT_TRUE(s2->waitForNext(kPause));
  leave(*s2);
}

}  // namespace
}  // namespace ostrel::testing
