// Inputs a careless or hostile environment hands the core: configuration
// files nested absurdly deep, and tmp/ trees changing while they are removed.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/config.h"
#include "core/fs.h"
#include "core/toml_nesting.h"
#include "gtest/gtest.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::pathExists;
using testing::readTextFile;
using testing::TempDir;
using testing::writeTextFile;

// Puts the separator between parts only: "a", "." and 3 give "a.a.a", which is a key of exactly n
// parts. An n of 0 gives an empty string.
std::string repeatJoined(const std::string& part, const std::string& sep, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += part;
  }
  return out;
}

std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Ends just before the line number, which each case appends together with the rest of the message.
const std::string kTooDeep = "解析配置文件失败: toml: line ";

TEST(ConfigNesting, DeepFilesAreRefusedBeforeParsing) {
  struct Case {
    const char* name;
    std::string text;
    int line;
  };
  const Case cases[] = {
      {"table header 31000 deep", "[" + repeatJoined("a", ".", 31000) + "]\nx = 1\n", 1},
      {"array of tables", "[[" + repeatJoined("a", ".", 65) + "]]\n", 1},
      {"dotted key 31000 deep", "# c\n\n" + repeatJoined("x", ".", 31000) + " = 1\n", 3},
      {"quoted parts", "[cos]\n" + repeatJoined("\"a.b\"", ".", 64) + " = 1\n", 2},
      {"header plus key",
       "[" + repeatJoined("a", ".", 40) + "]\n" + repeatJoined("b", ".", 30) + " = 1\n", 2},
      {"inline tables", "x = " + repeated("{a = ", 100) + "1" + repeated("}", 100) + "\n", 1},
      {"dotted keys in inline tables", "x = {" + repeatJoined("a", ".", 70) + " = 1}\n", 1},
      {"arrays over lines", "x = [\n" + repeated("[\n", 100) + repeated("]\n", 100) + "]\n", 64},
      {"deep header after a broken line", "x = = =\n[" + repeatJoined("a", ".", 500) + "]\n", 2},
      // A one-line string ends at the line break, a backslash before it
      // included, as the reader ends it.
      {"deep header after a backslash-newline",
       "x = \"a\\\n[" + repeatJoined("a", ".", 500) + "]\n", 2},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeTextFile(dir / "config.toml", c.text);
    auto cfg = loadConfig(dir / "config.toml");
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(),
              kTooDeep + std::to_string(c.line) + ": keys and tables nested deeper than 64 levels");
  }
}

TEST(ConfigNesting, OrdinaryFilesPassTheCheck) {
  // Exactly 64 parts pass, the counterpart of the 65 refused above. The 500 tables in one array
  // are siblings, so each closing brace must give its level back. In the string with three double
  // quotes, the escaped quote followed by two more does not close it, so the deep header below is
  // still text.
  const std::string cases[] = {
      defaultConfigText(),
      encodeConfig(Config{}),
      "[" + repeatJoined("a", ".", 64) + "]\n",
      repeatJoined("a", ".", 64) + " = 1\n",
      // Brackets, dots and braces inside strings and comments count for nothing.
      "[cos]\nprefix = \"" + repeated("[{a.", 500) + "\" # " + repeated("[a.", 500) + "\n",
      "x = '''\n[" + repeatJoined("a", ".", 500) + "]\n'''\n",
      "x = \"\"\"\n\\\"\"\"\n[" + repeatJoined("a", ".", 500) + "]\n\"\"\"\n",
      "x = [" + repeatJoined("{a = 1.5, b.c = [1, 2]}", ", ", 500) + "]\n",
      "x = [\n  1, # one\n  2,\n]\n",
  };
  for (const auto& text : cases) {
    // Some texts run to thousands of characters, so only the start goes into the trace.
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_TRUE(checkTomlNesting(text)) << checkTomlNesting(text).error().message();
  }
}

TEST(ConfigNesting, ShallowSyntaxErrorsStillGetTheReadersText) {
  TempDir dir;
  // The header lacks its closing bracket. The nesting message names a line but no column, so the
  // column in the expected text shows that the error came from the reader.
  writeTextFile(dir / "config.toml", "[cos\nbucket = 1\n");
  auto cfg = loadConfig(dir / "config.toml");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_TRUE(cfg.error().message().starts_with("解析配置文件失败: toml: line 1, column "))
      << cfg.error().message();
}

// Outside strings and comments TOML allows ASCII only; the reader's own test
// for Unicode blanks is undefined for some code points ("。" typed after a
// value), so such text is refused before the reader sees it. Valid files
// with non-ASCII text in strings and comments pass.
TEST(ConfigNonAscii, OnlyStringsAndCommentsMayHoldIt) {
  // These turn on where a string ends. In single quotes a backslash escapes nothing, so the quote
  // after it closes the string and the rest is a comment. In double quotes an escaped quote keeps
  // the string open and the full stop behind it is still text. A key may hold such characters if
  // it is quoted.
  const std::string pass[] = {
      defaultConfigText(),
      "[cos]\nprefix = \"备份。/\" # 注释：\"引号\"、句号。\n",
      "x = '路径\\'  # 单引号内无转义\n",
      "x = \"\\\"。\"\n",
      "x = \"\"\"\n多行、\n\\\"\"\"。\n\"\"\"\n",
      "x = '''\n# 不是注释。\n'''\n",
      "\"键。\" = 1\n",
  };
  for (const auto& text : pass) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(checkTomlNonAsciiOutsideText(text));
  }
  const std::pair<std::string, int> refused[] = {
      {"[cos]\nkeep_days = 30\xe3\x80\x82\n", 2},
      {"x.x\xca\x87 = 1\n", 1},
      {"x = \"unterminated\n\xe3\x80\x81 = 1\n", 2},
      {"x = \"\"\"\n。\"\"\"\ny = 1、\n", 3},
      {"# 注释\n键 = 1\n", 2},
  };
  TempDir dir;
  for (const auto& [text, line] : refused) {
    SCOPED_TRACE(text);
    writeTextFile(dir / "config.toml", text);
    auto cfg = loadConfig(dir / "config.toml");
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(),
              "解析配置文件失败: toml: line " + std::to_string(line) +
                  ": a character outside ASCII may stand only in a string or a comment");
  }
}

// What the reader is given is ASCII with the same meaning: characters
// outside ASCII in strings as escapes, a literal string holding one as the
// basic string of the same value, in comments as "?". The reader then never
// meets one, wherever the check and the reader might part on where a string
// begins (after a number a quote opens none for the reader).
TEST(ConfigNonAscii, TheReaderSeesOnlyAsciiWithTheSameValues) {
  const std::pair<std::string, std::string> loads[] = {
      {R"(prefix = "备份。/" # 注释。)", "备份。/"},
      {R"(prefix = '路径\。"')", R"(路径\。")"},
      {"prefix = '''\n多行\"、\\'''''", R"(多行"、\'')"},
      {"prefix = \"\"\"\\\n   、。\"\"\"", "、。"},
      {R"(prefix = "\"é\u00e9😀")", "\"éé😀"},
  };
  TempDir dir;
  for (const auto& [value, prefix] : loads) {
    SCOPED_TRACE(value);
    writeTextFile(dir / "config.toml", "[cos]\n" + value + "\n");
    auto cfg = loadConfig(dir / "config.toml");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->Cos.Prefix, prefix);
  }
  const std::pair<std::string, std::string> refused[] = {
      {R"(keep_days = -22279"k\"\\\uGún")", "line 2: a character outside ASCII"},
      {R"(prefix = """a\、""")", "line 2: a backslash may not stand before"},
      {"prefix = \"\xe3\x80\"", "line 2: the text is not UTF-8"},
      {"# \xff", "line 2: the text is not UTF-8"},
  };
  for (const auto& [text, error] : refused) {
    SCOPED_TRACE(text);
    auto ascii = asciiTomlText("[cos]\n" + text + "\n");
    ASSERT_FALSE(ascii.has_value());
    EXPECT_TRUE(ascii.error().message().starts_with("toml: " + error)) << ascii.error().message();
  }
  auto ascii = asciiTomlText(R"(prefix = '''é'''
"键" = "\"、" # 。
)");
  ASSERT_TRUE(ascii.has_value());
  EXPECT_EQ(*ascii, R"(prefix = """\u00E9"""
"\u952E" = "\"\u3001" # ?
)");
}

TEST(RemoveAll, RemovesLinksNotWhatTheyPointAt) {
  TempDir work, outside;
  writeTextFile(outside / "keep.txt", "keep");
  const std::string tmp = work / "tmp";
  ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tmp + "/sub").c_str(), 0755), 0);
  // Mode 0 keeps an ordinary user from listing this directory, but rmdir needs permission only on
  // the parent, so the removal must still succeed.
  ASSERT_EQ(::mkdir((tmp + "/sub/empty").c_str(), 0), 0);
  writeTextFile(tmp + "/sub/f", "x");
  // A removal that followed this link would delete keep.txt in the other directory. The second
  // link points straight at that file, so both kinds of target are covered.
  ASSERT_EQ(::symlink(outside.path().c_str(), (tmp + "/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "keep.txt").c_str(), (tmp + "/sub/filelink").c_str()), 0);
  ASSERT_TRUE(removeAll(tmp));
  EXPECT_FALSE(pathExists(tmp));
  EXPECT_EQ(readTextFile(outside / "keep.txt"), "keep");

  // A top that is itself a link goes as a link.
  ASSERT_EQ(::symlink(outside.path().c_str(), tmp.c_str()), 0);
  ASSERT_TRUE(removeAll(tmp));
  EXPECT_FALSE(pathExists(tmp));
  EXPECT_EQ(readTextFile(outside / "keep.txt"), "keep");
  // A missing path is no error.
  EXPECT_TRUE(removeAll(tmp));
}

TEST(SystemErrorTexts, NameTheCallThatFailed) {
  TempDir work;
  const std::string gone = work / "gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
  {
    // The process must enter the directory before it is removed. Then its working directory no
    // longer has a path, getcwd fails, and a relative name cannot be made absolute.
    testing::ScopedChdir in(gone);
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    auto abs = absolutePath("x");
    ASSERT_FALSE(abs.has_value());
    EXPECT_TRUE(abs.error().message().starts_with("getcwd: ")) << abs.error().message();
  }
  // /proc/self/fd holds links that cannot be unlinked.
  auto removed = removeAll("/proc/self/fd");
  ASSERT_FALSE(removed.has_value());
  // The name of the entry that fails first is a descriptor number that may vary, so the comparison
  // stops at the directory.
  EXPECT_TRUE(removed.error().message().starts_with("unlinkat /proc/self/fd/"))
      << removed.error().message();
}

}  // namespace
}  // namespace ostrel
