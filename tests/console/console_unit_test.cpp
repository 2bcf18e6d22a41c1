// The pure pieces of the console: answer parsing, trimming, the dashboard's
// padding, the secret mask and the editor's path check.
#include <sys/stat.h>

#include <optional>
#include <string>

#include "console/dashboard.h"
#include "console/main_menu.h"
#include "console/safe_path.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "core/config.h"
#include "gtest/gtest.h"
#include "logview/display_text.h"
#include "logview/secret_mask.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

// Spaces have to be recognised as whole UTF-8 sequences, not byte by byte. U+3000 is e3 80 80 and
// the comma U+3001 is e3 80 81, so trimming single bytes of the space could tear the comma or a
// Chinese character apart.
TEST(TrimSpace, RemovesEveryUnicodeSpaceAroundTheText) {
  struct Case {
    std::string in, out;
  };
  // Trimming stops at the first thing on either side that is no space, invalid bytes included: in
  // the last case the blanks stay because \xff stands outside them.
  for (const Case& c : std::initializer_list<Case>{
           {" 3 \n", "3"},
           {"\t\r\n", ""},
           {"\u3000设置\u3000", "设置"},
           {"\u00a0\u2003x y\u202f\u205f\u0085", "x y"},
           {"\v\fa\u2028\u2029", "a"},
           {"中文", "中文"},          // ends in bytes that are not a space
           {"\u3001", "\u3001"},      // the ideographic comma is no space
           {"\xe3\x80", "\xe3\x80"},  // a cut sequence is left alone
           {"\xff x \xff", "\xff x \xff"},
       }) {
    EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
  }
}

// The answer is trimmed and its letter case ignored, then compared as a whole: " yes " passes,
// while "yes please" and "y y" do not.
TEST(IsYes, OnlyYAndYesInAnyLetterCase) {
  for (const char* yes : {"y", "Y", "yes", "YES", " yes ", "Yes", "yEs\n"}) {
    EXPECT_TRUE(isYes(yes)) << yes;
  }
  for (const char* no : {"", "n", "no", "是", "yes please", "ye", "y y", "１"}) {
    EXPECT_FALSE(isYes(no)) << no;
  }
}

TEST(MainMenuAnswer, Table) {
  // The entry each answer picks, by the key it is listed under ("" for the
  // unlisted empty answer, which leaves; "7" ends the program).
  struct Case {
    std::string answer;
    std::optional<std::string> key;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"1", "1"},
           {"2", "2"},
           {"3", "3"},
           {"4", "4"},
           {"5", "5"},
           {"6", "6"},
           {"0", "7"},
           {"7", "7"},
           {"q", "7"},
           {"Q", "7"},
           {"exit", "7"},
           {"quit", "7"},
           {"", ""},
           {"Exit", std::nullopt},
           {"QUIT", std::nullopt},
           {"11", std::nullopt},
           {"８", std::nullopt},
           {"１", std::nullopt},
           {"8", "8"},
           {"9", std::nullopt},
           {"x", std::nullopt},
           {"1 2", std::nullopt},
       }) {
    const MenuEntry* entry = findMenuEntry(mainMenuEntries(), c.answer);
    EXPECT_EQ(entry ? std::optional(entry->key) : std::nullopt, c.key) << c.answer;
  }
  // Only the empty answer leaves without an action.
  EXPECT_FALSE(findMenuEntry(mainMenuEntries(), "")->action);
  EXPECT_TRUE(findMenuEntry(mainMenuEntries(), "7")->action);
}

// Widths leave out the two leading spaces that both rows share. In the first case the label "🔧
// 配置与COS: " has 19 bytes and its text 34, which makes 53; "⏰ 定时任务: " has 18 and its text 25, which
// makes 43. Bytes are not screen columns, a Chinese character being three bytes but two columns
// wide, so the bars need not line up in a terminal. The right-hand parts have no influence on the
// padding.
TEST(Dashboard, LeftPartsArePaddedToTheLongerInBytes) {
  // 53 and 43 bytes: the second left part gets 10 spaces.
  DashboardRows rows = formatDashboardRows("✅ 配置正常，COS连接成功", "○ 服务已停止",
                                           "○ 定时任务已禁用", "○ 未安装开机自启");
  EXPECT_EQ(rows.first, "  🔧 配置与COS: ✅ 配置正常，COS连接成功 | 🔄 服务: ○ 服务已停止\n");
  EXPECT_EQ(rows.second, "  ⏰ 定时任务: ○ 定时任务已禁用" + std::string(10, ' ') +
                             " | 🚀 开机自启: ○ 未安装开机自启\n");
  // The first part longer: the second is padded (44 and 40 bytes).
  rows =
      formatDashboardRows("❌ 配置文件不存在", "✅ 服务运行中", "❌ 读取配置失败", "✅ 开机自启已启用");
  EXPECT_EQ(rows.first, "  🔧 配置与COS: ❌ 配置文件不存在 | 🔄 服务: ✅ 服务运行中\n");
  EXPECT_EQ(rows.second, "  ⏰ 定时任务: ❌ 读取配置失败" + std::string(4, ' ') +
                             " | 🚀 开机自启: ✅ 开机自启已启用\n");
  // The second part longer (43 against 42 bytes): the first is padded.
  rows = formatDashboardRows("⚠️  COS连接失败", "○ 服务已停止", "○ 配置文件不存在", "x");
  EXPECT_EQ(rows.first, "  🔧 配置与COS: ⚠️  COS连接失败" + std::string(1, ' ') +
                            " | 🔄 服务: ○ 服务已停止\n");
}

TEST(SecretMask, KeepsAtMostTheLastFourCharacters) {
  EXPECT_EQ(maskSecret("0123456789abcdef3f9a"), "********3f9a");
  EXPECT_EQ(maskSecret("123456789"), "********6789");
  EXPECT_EQ(maskSecret("12345678"), "********");
  EXPECT_EQ(maskSecret("abc"), "********");
  EXPECT_EQ(maskSecret("密钥密钥密钥密钥尾巴四字"), "********尾巴四字");
}

TEST(SecretMask, ConfigTextKeepsItsLayout) {
  const std::string key = "Zx9SecretKeyValue0123456789ab3f9a";
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::initializer_list<Case>{
           // The comment stays in its column.
           {"secret_key = \"" + key + "\"   # 密钥\n",
            "secret_key = \"********3f9a\"" + std::string(key.size() - 12, ' ') + "   # 密钥\n"},
           {"SECRET_KEY='" + key + "'\n", "SECRET_KEY='********3f9a'\n"},
           {"  Secret_Key\t=\t\"" + key + "\"\n", "  Secret_Key\t=\t\"********3f9a\"\n"},
           {"\"secret_key\" = '" + key + "'\n", "\"secret_key\" = '********3f9a'\n"},
           {"cos.secret_key = \"" + key + "\"\n", "cos.secret_key = \"********3f9a\"\n"},
           {"cos = { secret_id = \"id\", secret_key = \"" + key + "\" }\n",
            "cos = { secret_id = \"id\", secret_key = \"********3f9a\" }\n"},
           {"secret_key = \"\"\"\n" + key + "\"\"\"\n", "secret_key = \"\"\"********3f9a\"\"\"\n"},
           {"secret_key = \"\"\n", "secret_key = \"\"\n"},
           {"secret_key = \"short\"\n", "secret_key = \"********\"\n"},
           // Other keys and comments are not touched.
           {"secret_id = \"AKIDxyz\"\nmy_secret_key = \"abc\"\n# secret_key = x\n",
            "secret_id = \"AKIDxyz\"\nmy_secret_key = \"abc\"\n# secret_key = x\n"},
       }) {
    EXPECT_EQ(maskSecretKeyInConfigText(c.in, ""), c.out) << c.in;
  }
  // The loaded value is masked wherever it stands, escaped forms included.
  const std::string escaped =
      "secret_key = \"\\u005Ax9SecretKeyValue0123456789ab3f9a\"\nold = \"" + key + "\"\n";
  const std::string shown = maskSecretKeyInConfigText(escaped, key);
  EXPECT_EQ(shown.find(key), std::string::npos) << shown;
  EXPECT_NE(shown.find("old = \"********3f9a\""), std::string::npos) << shown;

  // The default template: only the key's own line changes, although its
  // placeholder also stands inside the placeholder ID.
  const std::string& tmpl = defaultConfigText();
  const std::string placeholder(32, 'x');
  std::string expected = tmpl;
  const size_t at = expected.find("secret_key = \"") + 14;
  expected.replace(at, 32, "********xxxx");
  expected.insert(expected.find('"', at) + 1, std::string(20, ' '));
  EXPECT_EQ(maskSecretKeyInConfigText(tmpl, placeholder), expected);
}

// When the end of a value cannot be told for certain, hiding too much is the rule: the comment
// after 12345678901 goes too, and so does the closing brace of the inline table. No last four
// characters are kept in that case.
TEST(SecretMask, MalformedFormsAreHiddenToTheEndOfTheLine) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::initializer_list<Case>{
           // Values that are no string, or a broken one.
           {"secret_key = Value\n", "secret_key = ********\n"},
           {"secret_key = \"unterminated\nnext = 1\n", "secret_key = ********\nnext = 1\n"},
           {"secret_key = 12345678901 # note\n", "secret_key = ********\n"},
           {"secret_key = 'a' 'b'\n", "secret_key = ********\n"},
           {"secret_key = \"\"\"\nlong\n\"\"\" x\nnext = 1\n", "secret_key = ********\nnext = 1\n"},
           {"secret_key=\n", "secret_key=\n"},
           {"secret_key \"no equals sign\"\n", "secret_key ********\n"},
           {"secret_key = \"\"\"open\nstill secret\n", "secret_key = ********"},
           // The key name spelled with escapes or in another case.
           {"\"secret\\u005fkey\" = \"abcdefghijkl\"\n",
            "\"secret\\u005fkey\" = \"********ijkl\"\n"},
           {"\"SECRET\\u005FKEY\" = bare\n", "\"SECRET\\u005FKEY\" = ********\n"},
           {"\"\\U00000073ecret_key\" = bare\n", "\"\\U00000073ecret_key\" = ********\n"},
           {"cos . \"Secret_Key\" = bare\n", "cos . \"Secret_Key\" = ********\n"},
           {"cos = { id = 1, secret_key = bare }\n", "cos = { id = 1, secret_key = ********\n"},
           // A key that cannot be read for certain hides its value.
           {"\"secret\\qkey\" = \"abc\"\n", "\"secret\\qkey\" = ********\n"},
           {"\"secret_key = \"abc\"\n", "\"secret_key = ********\n"},
           // Other keys stay, also in arrays over several lines.
           {"secret_key_id = x\nsecret_key.sub = 1\nlist = [\n  \"a\",\n]\n",
            "secret_key_id = x\nsecret_key.sub = 1\nlist = [\n  \"a\",\n]\n"},
       }) {
    EXPECT_EQ(maskSecretKeyInConfigText(c.in, ""), c.out) << c.in;
  }
}

TEST(SecretMask, WebhookShowsOnlyItsSchemeAndHost) {
  struct Case {
    std::string url, shown;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://hc.example.com/ping/TOKEN", "https://hc.example.com/********"},
           {"https://hc.example.com:8443?key=X", "https://hc.example.com:8443/********"},
           {"http://10.0.0.2/api/push/TOKEN?status=up", "http://10.0.0.2/********"},
           {"https://hc.example.com#TOKEN", "https://hc.example.com/********"},
           {"https://hc.example.com/", "https://hc.example.com/"},
           {"https://hc.example.com", "https://hc.example.com"},
           {"https://user:TOKEN@hc.example.com/x", "********"},
           {"hc.example.com/ping/TOKEN", "********"},
       }) {
    EXPECT_EQ(maskUrlPath(c.url), c.shown) << c.url;
  }
  const std::string url = "https://hc.example.com/ping/TOKEN";
  for (const Case& c : std::initializer_list<Case>{
           {"webhook = \"" + url + "\"\n", "webhook = \"https://hc.example.com/********\"\n"},
           {"[notify]\nWEBHOOK='" + url + "' # 通知\n",
            "[notify]\nWEBHOOK='https://hc.example.com/********'   # 通知\n"},
           {"notify = { webhook = \"" + url + "\" }\n",
            "notify = { webhook = \"https://hc.example.com/********\" }\n"},
           {"webhook = " + url + "\n", "webhook = ********\n"},
           {"webhook = \"" + url + "\nnext = 1\n", "webhook = ********\nnext = 1\n"},
       }) {
    EXPECT_EQ(maskSecretKeyInConfigText(c.url, ""), c.shown) << c.url;
  }
  // The loaded value is masked wherever it stands.
  EXPECT_EQ(maskSecretKeyInConfigText("# old: " + url + "\n", "", url),
            "# old: https://hc.example.com/********\n");
}

TEST(DisplaySafe, ControlBytesAsTextInvalidUtf8AsReplacement) {
  struct Case {
    std::string in, out;
  };
  // Two-byte control characters are shown by code point: c2 9b becomes \x9b, while c2 a0, a
  // no-break space just past that range, passes unchanged. Invalid input gives one replacement
  // character for each byte, so the three bytes of the surrogate give three. The NUL case passes
  // its length, 8, because a plain C string would end at the NUL.
  for (const Case& c : std::initializer_list<Case>{
           {"plain 中文 text\ttab", "plain 中文 text\ttab"},
           {"\x1b[2J", "\\x1b[2J"},
           {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
           {"a\rb\x7f\x01", "a\\x0db\\x7f\\x01"},
           {"\xc2\x9b\xc2\x85\xc2\xa0", "\\x9b\\x85\xc2\xa0"},
           {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
           {"\xe4\xb8", "\xef\xbf\xbd\xef\xbf\xbd"},
           {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
           {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
           {"😀", "😀"},
           {std::string("nul\0byte", 8), "nul\\x00byte"},
       }) {
    EXPECT_EQ(displaySafe(c.in), c.out) << c.in;
  }
}

// The path is cleaned, resolved against the working directory and must then be config or lie below
// it. No config directory is made here, so the answers do not depend on the files existing. A name
// that merely begins with config, such as configs, is outside, and ".." is refused even within a
// name, as in a..b.
TEST(IsSafePath, OnlyPlainPathsInsideConfig) {
  // The working directory's own path holds "(" and "$": only the path given
  // is scanned.
  testing::TempDir base;
  const std::string work = base / "work (copy) $x";
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  testing::ScopedChdir cd(work);
  struct Case {
    std::string path;
    bool safe;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"config/config.toml", true},
           {"config", true},
           {"config/", true},
           {"./config//config.toml", true},
           {"config/sub/x.toml", true},
           {"logs/backup.log", false},
           {"configs/config.toml", false},
           {"config.toml", false},
           {"", false},
           {".", false},
           {"config/../logs/x.log", false},
           {"config/../config/config.toml", true},  // cleaned first
           {"../config/config.toml", false},
           {"config/a..b", false},
           {"config/a;b", false},
           {"config/a&b", false},
           {"config/a|b", false},
           {"config/`id`", false},
           {"config/$HOME", false},
           {"config/(x)", false},
           {"config/<x>", false},
           {"config/\"x\"", false},
           {"config/'x'", false},
           {work + "/config/config.toml", false},  // its absolute form holds "("
           {"/etc/passwd", false},
       }) {
    EXPECT_EQ(isSafePath(c.path), c.safe) << c.path;
  }
}

// The absolute form that is refused under "work (copy) $x" passes here, because this working
// directory adds no forbidden character to it.
TEST(IsSafePath, AbsolutePathInsideConfigIsSafe) {
  testing::TempDir work;
  testing::ScopedChdir cd(work.path());
  EXPECT_TRUE(isSafePath(work / "config/config.toml"));
  EXPECT_FALSE(isSafePath(work / "configs"));
}

}  // namespace
}  // namespace ostrel
