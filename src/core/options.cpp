#include "core/options.h"

#include <array>
#include <optional>
#include <string_view>

#include "absl/strings/str_format.h"

namespace ostrel {
namespace {

struct Flag {
  const char* name;
  const char* usage;
  bool Options::*field;
};

// Registered in the order init, help, version, daemon, status; the first
// four listed sorted by name, the later ones after them.
constexpr std::array<Flag, 5> kFlags = {{
    {"init", "生成管理脚本和默认配置文件", &Options::Init},
    {"help", "显示帮助信息", &Options::Help},
    {"version", "显示版本信息", &Options::Version},
    {"daemon", "以守护进程模式运行", &Options::Daemon},
    {"status", "以 JSON 输出最近一次备份和最近成功备份的记录", &Options::Status},
}};

std::string usage(const std::string& programName) {
  std::string out = absl::StrFormat("Usage of %s:\n", programName);
  for (const char* name : {"daemon", "help", "init", "version", "status"}) {
    for (const auto& f : kFlags) {
      if (std::string_view(f.name) == name) out += absl::StrFormat("  -%s\n    \t%s\n", f.name, f.usage);
    }
  }
  return out;
}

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

}  // namespace

ParseOutcome parseOptions(const std::string& programName, const std::vector<std::string>& args) {
  ParseOutcome out;
  for (const std::string& arg : args) {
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
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = nullptr;
    for (const auto& f : kFlags) {
      if (name == f.name) flag = &f;
    }
    if (flag == nullptr) {
      if (name == "h") {
        out.exit = true;
        out.exitStatus = 0;
        out.errorText = usage(programName);
        return out;
      }
      return fail(programName, absl::StrFormat("flag provided but not defined: -%s", name));
    }
    bool on = true;
    if (value) {
      auto parsed = parseBool(*value);
      if (!parsed) {
        return fail(programName, absl::StrFormat("invalid boolean value %s for -%s: parse error",
                                                 absl::StrFormat("\"%s\"", *value), name));
      }
      on = *parsed;
    }
    out.options.*(flag->field) = on;
  }
  return out;
}

}  // namespace ostrel
