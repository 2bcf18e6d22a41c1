/*
 * Turns the command line into an Options value, driven by one table whose rows give an option's
 * name, how it takes its value and the Options member that receives it. parseOptions walks the
 * arguments, finds the row for each name, stores the value through the row's member pointer, and
 * checks the combination once the walk is over. An error ends parsing at once with exit status 2
 * and a text holding the reason followed by the usage listing. Nothing here prints or ends the
 * process: that is left to the caller, by way of the outcome.
 */
#include "core/options.h"

#include <array>
#include <optional>
#include <string_view>

#include "absl/strings/str_format.h"

namespace ostrel {
namespace {

// How an option takes its value.
enum class Takes {
  Bool,      // none, or a boolean after "="
  Optional,  // none (kLatestBackup), or a text after "="
  Text,      // a text after "=" or in the next argument
  List,      // as Text, each one added to a list
};

// The member pointer that is set must fit `takes`: boolField for Bool, textField for Optional and
// Text, listField for List. parseOptions goes through it without a null check.
struct Flag {
  const char* name;
  const char* usage;
  Takes takes;
  bool Options::*boolField = nullptr;
  std::optional<std::string> Options::*textField = nullptr;
  const char* valueName = "";  // shown after the name in the listing
  std::vector<std::string> Options::*listField = nullptr;
};

// Registered in the order init, help, version, daemon, then the options that
// get a backup back, then status, then the partial restore and the
// contents; listed sorted by name.
const std::array<Flag, 13> kFlags = {{
    {"init", "生成管理脚本和默认配置文件", Takes::Bool, &Options::Init},
    {"help", "显示帮助信息", Takes::Bool, &Options::Help},
    {"version", "显示版本信息", Takes::Bool, &Options::Version},
    {"daemon", "以守护进程模式运行", Takes::Bool, &Options::Daemon},
    {"list", "列出 COS 上的备份，最新的标 *", Takes::Bool, &Options::List},
    {"verify", "下载备份并检查它能完整恢复，不写入磁盘（默认最新的备份）", Takes::Optional,
     nullptr, &Options::Verify, "[=名称]"},
    {"restore", "把备份恢复到 -to 指定的目录（默认最新的备份）", Takes::Optional, nullptr,
     &Options::Restore, "[=名称]"},
    {"to", "恢复到的目录：不存在或为空", Takes::Text, nullptr, &Options::To, " 目录"},
    {"identity", "打开加密备份的私钥：身份文件，或 bucket 表示桶中的副本", Takes::Text, nullptr,
     &Options::Identity, "=文件|bucket"},
    {"keygen", "生成加密备份的密钥对（需要终端）", Takes::Bool, &Options::Keygen},
    {"status", "以 JSON 输出最近一次备份和最近成功备份的记录", Takes::Bool, &Options::Status},
    {"path", "只恢复这个路径或 gitignore 式规则选中的条目（可重复，和 -restore 一起用）",
     Takes::List, nullptr, nullptr, " 规则", &Options::Paths},
    {"contents", "列出备份里的条目：类型、字节数、修改时间、路径，以制表符分隔（默认最新的备份）",
     Takes::Optional, nullptr, &Options::Contents, "[=名称]"},
}};

// The sorted order is written out by hand, so a new row in kFlags needs its name here too, or it
// parses but is not listed.
std::string usage(const std::string& programName) {
  std::string out = absl::StrFormat("Usage of %s:\n", programName);
  for (const char* name :
       {"contents", "daemon", "help", "identity", "init", "keygen", "list", "path", "restore",
        "status", "to", "verify",
        "version"}) {
    for (const auto& f : kFlags) {
      if (std::string_view(f.name) == name) {
        out += absl::StrFormat("  -%s%s\n    \t%s\n", f.name, f.valueName, f.usage);
      }
    }
  }
  return out;
}

// Nothing but these spellings counts: "yes" or an empty text gives nullopt, so "-daemon=" is an
// error, not false.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return std::nullopt;
}

ParseOutcome fail(const std::string& programName, std::string line) {
  ParseOutcome out;
  out.exit = true;
  out.exitStatus = 2;
  out.errorText = line + "\n" + usage(programName);
  return out;
}

// The combinations of the restore options that cannot run; empty when fine.
std::string combinationError(const Options& o) {
  // Counts what was stored, not what was typed: "-list=false -verify" is one command.
  const int commands = (o.List ? 1 : 0) + (o.Verify ? 1 : 0) + (o.Restore ? 1 : 0);
  if (commands > 1) return "-list、-verify 和 -restore 一次只能用一个";
  // With -path, -identity or -to, -keygen fails in the checks below, as each of those needs a
  // command already ruled out here.
  if (o.Keygen && (commands > 0 || o.Contents)) return "-keygen 只能单独使用";
  if (o.Contents && (commands > 0 || o.To)) {
    return "-contents 不能和 -list、-verify、-restore 或 -to 一起使用";
  }
  if (!o.Paths.empty() && !o.Restore) return "-path 只能和 -restore 一起使用";
  if (o.Identity && !o.Verify && !o.Restore && !o.Contents) {
    return "-identity 只能和 -verify、-restore 或 -contents 一起使用";
  }
  if (o.To && !o.Restore) return "-to 只能和 -restore 一起使用";
  if (o.Restore && !o.To) return "-restore 需要用 -to=目录 指定恢复到哪里";
  return "";
}

}  // namespace

ParseOutcome parseOptions(const std::string& programName, const std::vector<std::string>& args) {
  ParseOutcome out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" stops the walk too; what follows stays unread.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option
    std::string_view name(arg);
    name.remove_prefix(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the options
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(programName, absl::StrFormat("bad flag syntax: %s", arg));
    }
    std::optional<std::string_view> value;
    // Splits at the first "=", so "-to=a=b" gives the name "to" and the value "a=b". "-to=" gives
    // an empty value, which still differs from none.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = nullptr;
    for (const auto& f : kFlags) {
      if (name == f.name) flag = &f;
    }
    if (flag == nullptr) {
      // Ends parsing here with status 0, while -help only sets its option and the walk goes on.
      if (name == "h") {
        out.exit = true;
        out.exitStatus = 0;
        out.errorText = usage(programName);
        return out;
      }
      return fail(programName, absl::StrFormat("flag provided but not defined: -%s", name));
    }
    switch (flag->takes) {
      case Takes::Bool: {
        // The next argument is never taken as the value: "-daemon false" turns it on, then stops
        // at "false".
        bool on = true;
        if (value) {
          auto parsed = parseBool(*value);
          if (!parsed) {
            return fail(programName, absl::StrFormat("invalid boolean value %s for -%s: parse error",
                                                     absl::StrFormat("\"%s\"", *value), name));
          }
          on = *parsed;
        }
        out.options.*(flag->boolField) = on;
        break;
      }
      case Takes::Optional:
        out.options.*(flag->textField) = value ? std::string(*value) : std::string(kLatestBackup);
        break;
      case Takes::Text:
      case Takes::List:
        if (!value) {
          if (i + 1 >= args.size()) {
            return fail(programName, absl::StrFormat("flag needs an argument: -%s", name));
          }
          // Taken as it stands, even with a leading dash: "-to -list" stores "-list", and the
          // increment keeps it from being parsed as an option.
          value = args[++i];
        }
        // Repeats add up in the order given; a repeated Text option keeps the last value.
        if (flag->takes == Takes::List) {
          (out.options.*(flag->listField)).emplace_back(*value);
        } else {
          out.options.*(flag->textField) = std::string(*value);
        }
        break;
    }
  }
  // Checked only after the loop, so that "-to=x -restore" works in either order.
  if (std::string problem = combinationError(out.options); !problem.empty()) {
    return fail(programName, problem);
  }
  return out;
}

}  // namespace ostrel
