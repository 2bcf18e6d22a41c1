/*
 * Runs the ostrel binary once per command line and compares its standard output, standard error
 * and exit status with exact expected texts. The help and version screens and the parser's usage
 * text are written out here in full, so a changed wording in the program has to be matched in this
 * file. A single table pairs argument lists with results, and one loop runs its rows. Every run
 * gets its own temporary directory, which must still be without config, logs and tmp afterwards.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::runOstrel;
using testing::TempDir;

// Compared byte for byte, blank lines and column spacing included. The options from --list on
// stand after the examples, and the comparison holds them to that place.
constexpr const char* kHelp =
    "ostrel - 腾讯云 COS 备份工具\n"
    "\n"
    "用法:\n"
    "  ./ostrel [选项]\n"
    "\n"
    "选项:\n"
    "  --init          生成管理脚本和默认配置文件\n"
    "  --help          显示帮助信息\n"
    "  --version       显示版本信息\n"
    "\n"
    "示例:\n"
    "  ./ostrel --init\n"
    "  ./backup-service.sh install\n"
    "  ./backup-service.sh start\n"
    "  --list                      列出 COS 上的备份\n"
    "  --verify[=名称]             检查备份能否完整恢复（默认最新的备份）\n"
    "  --restore[=名称] --to=目录  把备份恢复到目录（默认最新的备份）\n"
    "  --status                    以 JSON 输出最近的备份记录（最近成功备份过旧时状态为 1）\n"
    "  --identity=文件|bucket      打开加密备份的私钥（默认 config/identity.age 或桶中的副本）\n"
    "  --keygen                    生成加密备份的密钥对，公钥写入配置（需要终端）\n"
    "  --path=规则                 和 --restore 一起用：只恢复这些路径或 gitignore 式规则（可重复）\n"
    "  --contents[=名称]           列出备份里的条目，每行一个，以制表符分隔（默认最新的备份）\n";

// Also the expected output when --help and --version are given together, in which case only this
// text is printed.
constexpr const char* kVersion =
    "ostrel v1.0.0\n"
    "腾讯云 COS 备份工具\n"
    "\n"
    "功能特性:\n"
    "  • 支持 Docker 环境容错备份\n"
    "  • ZSTD 高效压缩算法\n"
    "  • 腾讯云 COS 自动上传\n"
    "  • 定时任务和自动清理\n"
    "  • macOS launchd 集成\n"
    "\n"
    "使用方法:\n"
    "  ./ostrel                    # 执行备份\n"
    "  ./ostrel --init            # 生成管理脚本\n"
    "  ./ostrel --help            # 显示帮助\n"
    "  ./ostrel --version         # 显示版本\n";

// The parser's own listing, separate from kHelp: single dashes, flags in alphabetical order, and
// each description on a line of its own after four spaces and a tab. The rows expect it alone on
// standard error for -h, and after a one-line reason when a command line is refused.
std::string usage() {
  // The first line names the binary by its path, which is known only at run time, so this text
  // cannot be a constant like the two above.
  return "Usage of " + testing::ostrelBinary() +
         ":\n"
         "  -contents[=名称]\n    \t列出备份里的条目：类型、字节数、修改时间、路径，以制表符分隔（默认最新的备份）\n"
         "  -daemon\n    \t以守护进程模式运行\n"
         "  -help\n    \t显示帮助信息\n"
         "  -identity=文件|bucket\n    \t打开加密备份的私钥：身份文件，或 bucket 表示桶中的副本\n"
         "  -init\n    \t生成管理脚本和默认配置文件\n"
         "  -keygen\n    \t生成加密备份的密钥对（需要终端）\n"
         "  -list\n    \t列出 COS 上的备份，最新的标 *\n"
         "  -path 规则\n    \t只恢复这个路径或 gitignore 式规则选中的条目（可重复，和 -restore 一起用）\n"
         "  -restore[=名称]\n    \t把备份恢复到 -to 指定的目录（默认最新的备份）\n"
         "  -status\n    \t以 JSON 输出最近一次备份和最近成功备份的记录\n"
         "  -to 目录\n    \t恢复到的目录：不存在或为空\n"
         "  -verify[=名称]\n    \t下载备份并检查它能完整恢复，不写入磁盘（默认最新的备份）\n"
         "  -version\n    \t显示版本信息\n";
}

TEST(Options, HelpVersionAndParserErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    // 0 when a text was asked for, -h included although it goes to standard error; 2 when the
    // command line is refused.
    int status;
  };
  // The rows also fix the order of decisions. The whole command line is parsed before anything is
  // printed: "--help --bogus" gives the error and no help. Once parsing succeeds, help and version
  // win over --daemon and --list. A flag with an optional value takes it only after "=", so in
  // "--contents --list" the second word is a flag of its own and the pair is refused as a
  // combination, whereas -to and -path accept the next word as their value.
  const Case cases[] = {
      {{"--help"}, kHelp, "", 0},
      {{"-help"}, kHelp, "", 0},
      {{"--help=true"}, kHelp, "", 0},
      {{"--version"}, kVersion, "", 0},
      {{"-version=T"}, kVersion, "", 0},
      {{"--help", "--version"}, kVersion, "", 0},
      {{"--version", "--daemon"}, kVersion, "", 0},
      {{"--daemon=false", "--help"}, kHelp, "", 0},
      {{"--daemon=0", "--version=1"}, kVersion, "", 0},
      {{"-h"}, "", usage(), 0},
      {{"--h"}, "", usage(), 0},
      {{"--daemon=maybe"}, "", "invalid boolean value \"maybe\" for -daemon: parse error\n" + usage(), 2},
      {{"--verbose"}, "", "flag provided but not defined: -verbose\n" + usage(), 2},
      {{"-x", "--help"}, "", "flag provided but not defined: -x\n" + usage(), 2},
      {{"---help"}, "", "bad flag syntax: ---help\n" + usage(), 2},
      {{"--help", "--bogus"}, "", "flag provided but not defined: -bogus\n" + usage(), 2},
      // Parsing stops at "--" or the first non-option: what follows is ignored.
      {{"--version", "--", "--bogus"}, kVersion, "", 0},
      {{"--help", "x", "--bogus"}, kHelp, "", 0},
      // The options that get a backup back: combinations that cannot run.
      {{"--restore"}, "", "-restore 需要用 -to=目录 指定恢复到哪里\n" + usage(), 2},
      {{"--to=out"}, "", "-to 只能和 -restore 一起使用\n" + usage(), 2},
      {{"--list", "--verify"}, "", "-list、-verify 和 -restore 一次只能用一个\n" + usage(), 2},
      {{"--verify=x", "--restore", "--to", "out"}, "",
       "-list、-verify 和 -restore 一次只能用一个\n" + usage(), 2},
      {{"--restore", "--to"}, "", "flag needs an argument: -to\n" + usage(), 2},
      {{"--list=maybe"}, "", "invalid boolean value \"maybe\" for -list: parse error\n" + usage(), 2},
      {{"--help", "--list"}, kHelp, "", 0},
      // A partial restore and the contents listing.
      {{"--path=docs"}, "", "-path 只能和 -restore 一起使用\n" + usage(), 2},
      {{"--verify", "--path", "docs"}, "", "-path 只能和 -restore 一起使用\n" + usage(), 2},
      {{"--restore", "--to=out", "--path"}, "", "flag needs an argument: -path\n" + usage(), 2},
      {{"--contents", "--list"}, "",
       "-contents 不能和 -list、-verify、-restore 或 -to 一起使用\n" + usage(), 2},
      {{"--contents=x", "--to=out"}, "",
       "-contents 不能和 -list、-verify、-restore 或 -to 一起使用\n" + usage(), 2},
      {{"--identity=k.txt"}, "", "-identity 只能和 -verify、-restore 或 -contents 一起使用\n" + usage(), 2},
      {{"--keygen", "--list"}, "", "-keygen 只能单独使用\n" + usage(), 2},
      {{"--verify", "--identity"}, "", "flag needs an argument: -identity\n" + usage(), 2},
  };
  for (const auto& c : cases) {
    std::string label;
    // The joined arguments name the failing row, for example "--help --version ".
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    // A new directory for each row, so a file left by one run cannot make the checks at the end of
    // another fail.
    TempDir dir;
    auto r = runOstrel(c.args, {.cwd = dir.path()});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    // Neither these texts nor the parser's errors touch the working directory.
    EXPECT_FALSE(testing::pathExists(dir / "config"));
    EXPECT_FALSE(testing::pathExists(dir / "logs"));
    EXPECT_FALSE(testing::pathExists(dir / "tmp"));
  }
}

}  // namespace
}  // namespace ostrel
