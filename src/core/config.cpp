/*
 * Turns a TOML file into a Config record and a record back into text. Loading is a chain in which
 * each stage guards the next: file kind, capped read, nesting check, ASCII form, parse, then
 * decode() through TableReader; the keys nobody read are collected last, from the same parsed
 * tree. Saving does not reuse that tree: encodeConfig builds the text by hand, so comments and
 * unknown keys of the old file do not survive it. A new setting therefore needs a read in
 * decode(), a line in encodeConfig and a row in the settings table of config_keys.cpp.
 */
#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <optional>

#include "absl/strings/str_format.h"
#include "core/config_unknown.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/toml_nesting.h"
#include "util/platform.h"

namespace ostrel {

// Built on the first call and kept for the life of the program, so the reference may be held. The
// optional settings do not appear in the text, so a record loaded from it has them unset.
const std::string& defaultConfigText() {
  static const std::string text =
      "# 腾讯云COS对象存储配置\n"
      "[cos]\n"
      "secret_id  = \"AKID_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"  # 腾讯云访问密钥ID\n"
      "secret_key = \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"       # 腾讯云访问密钥Key\n"
      "bucket     = \"your-bucket-name-appid\"                 # COS存储桶名称（必须是 name-appid "
      "格式）\n"
      "region     = \"ap-shanghai\"                            # COS地域（如：ap-shanghai, "
      "ap-beijing）\n"
      "prefix     = \"backup/\"                                # COS存储目录前缀\n"
      "keep_days  = 30                                       # COS备份文件保留天数\n"
      "\n"
      "# 本地备份配置\n"
      "[backup]\n"
      "data_dir = \"./data\"                                   # "
      "本地需要备份的源目录（支持相对路径或绝对路径）\n"
      "\n"
      "# 定时任务配置\n"
      "[backup.schedule]\n"
      "enabled  = false                                      # 是否启用定时任务\n"
      "hour     = 2                                          # 执行小时（24小时制，0-23）\n"
      "minute   = 0                                          # 执行分钟（0-59）\n"
      "timezone = \"Asia/Shanghai\"                            # 时区设置\n";
  return text;
}

// A value in the file wins on every platform: false silences macOS, true turns notices on
// elsewhere.
bool desktopNoticesOn(const NotifyConfig& notify) {
  return notify.Macos.value_or(isMacos());
}

namespace {

// A configuration larger than this is refused rather than read into memory.
constexpr size_t kMaxConfigBytes = 1 << 20;

// The node for `key`: the exact key if present, else one that differs only
// in letter case.
const toml::node* findKey(const toml::table& table, std::string_view key) {
  // The lookup is the one the search for unknown settings uses. If the two differed, a key could
  // be read and still be reported as unknown, or be passed over in silence.
  return findConfigKey(table, key);
}

// These words are for error texts only. An array of tables has the node type array and is called
// that.
const char* kindName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "value";
  }
}

Error wrongKind(std::string_view path, std::string_view want, const toml::node& node) {
  const auto& src = node.source();
  return Error(absl::StrFormat("toml: line %d: cannot use %s as %s for key %s", src.begin.line,
                               kindName(node), want, path));
}

// Reads the fields of one table; each setter fails on a value of the wrong kind.
class TableReader {
 public:
  // Only a reference to the table is kept, so the parsed tree must outlive the reader and every
  // sub-reader made from it.
  TableReader(const toml::table& table, std::string path) : table_(table), path_(std::move(path)) {}

  // An absent key succeeds and leaves `out` as it was, which is how the defaults of a fresh record
  // survive. The other setters keep the same rule.
  Status text(std::string_view key, std::string& out) const {
    const toml::node* n = findKey(table_, key);
    if (n == nullptr) return ok();
    if (!n->is_string()) return std::unexpected(wrongKind(name(key), "string", *n));
    out = n->as_string()->get();
    return ok();
  }
  // There is no conversion: 30.0 is a float and fails. Any int64 passes, negative ones included;
  // the range is not judged here.
  Status integer(std::string_view key, int64_t& out) const {
    const toml::node* n = findKey(table_, key);
    if (n == nullptr) return ok();
    if (!n->is_integer()) return std::unexpected(wrongKind(name(key), "int64", *n));
    out = n->as_integer()->get();
    return ok();
  }
  // Keeps "absent" apart from zero: `threads = 0` gives a set optional holding 0, a missing key
  // leaves it empty.
  Status optionalInteger(std::string_view key, std::optional<int64_t>& out) const {
    const toml::node* n = findKey(table_, key);
    if (n == nullptr) return ok();
    if (!n->is_integer()) return std::unexpected(wrongKind(name(key), "int64", *n));
    out = n->as_integer()->get();
    return ok();
  }
  Status optionalText(std::string_view key, std::optional<std::string>& out) const {
    const toml::node* n = findKey(table_, key);
    if (n == nullptr) return ok();
    if (!n->is_string()) return std::unexpected(wrongKind(name(key), "string", *n));
    out = n->as_string()->get();
    return ok();
  }
  // An array whose items are all text.
  Status optionalTextList(std::string_view key,
                          std::optional<std::vector<std::string>>& out) const {
    const toml::node* n = findKey(table_, key);
    if (n == nullptr) return ok();
    if (!n->is_array()) return std::unexpected(wrongKind(name(key), "array", *n));
    // Items are gathered aside, so a wrong item leaves `out` untouched. An empty array still sets
    // `out`, to an empty list, which is not the same as an absent key.
    std::vector<std::string> items;
    for (const toml::node& item : *n->as_array()) {
      // The error takes its line from the item, not from the key, which matters in an array
      // written over several lines.
      if (!item.is_string()) return std::unexpected(wrongKind(name(key), "string", item));
      items.push_back(item.as_string()->get());
    }
    out = std::move(items);
    return ok();
  }
  // Only the TOML words true and false pass; 1 or "true" is a wrong kind.
  Status boolean(std::string_view key, bool& out) const {
    const toml::node* n = findKey(table_, key);
    if (n == nullptr) return ok();
    if (!n->is_boolean()) return std::unexpected(wrongKind(name(key), "bool", *n));
    out = n->as_boolean()->get();
    return ok();
  }
  // Whether the table holds `key` (in any letter case).
  bool has(std::string_view key) const { return findKey(table_, key) != nullptr; }
  // The sub-table at `key`, or nothing when it is absent.
  Result<std::optional<TableReader>> table(std::string_view key) const {
    // There are three outcomes: an error when the key holds something else, an empty optional when
    // it is absent, or a reader that carries the dotted path on for its own error texts.
    const toml::node* n = findKey(table_, key);
    if (n == nullptr) return std::optional<TableReader>();
    if (!n->is_table()) return std::unexpected(wrongKind(name(key), "table", *n));
    return std::optional<TableReader>(TableReader(*n->as_table(), name(key)));
  }

 private:
  // The top reader has an empty path, so its keys get no leading dot: "backup" at the top, then
  // "backup.schedule" one level down.
  std::string name(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  const toml::table& table_;
  std::string path_;
};

// The first failing read ends the decoding and may leave `cfg` half filled, so the caller must
// drop the record on failure. A missing table skips its whole block and is no error.
Status decode(const toml::table& root, Config& cfg) {
  TableReader top(root, "");
  if (auto cos = OSTREL_TRY(top.table("cos"))) {
    OSTREL_TRY(cos->text("secret_id", cfg.Cos.SecretID));
    OSTREL_TRY(cos->text("secret_key", cfg.Cos.SecretKey));
    OSTREL_TRY(cos->text("bucket", cfg.Cos.Bucket));
    OSTREL_TRY(cos->text("region", cfg.Cos.Region));
    OSTREL_TRY(cos->text("prefix", cfg.Cos.Prefix));
    OSTREL_TRY(cos->integer("keep_days", cfg.Cos.KeepDays));
    OSTREL_TRY(cos->optionalText("upload_limit", cfg.Cos.UploadLimit));
  }
  if (auto backup = OSTREL_TRY(top.table("backup"))) {
    OSTREL_TRY(backup->text("data_dir", cfg.Backup.DataDir));
    OSTREL_TRY(backup->optionalTextList("exclude", cfg.Backup.Exclude));
    // boolean() cannot tell an absent key from false, so has() is asked first. The optional is set
    // only when the key is there, and `stream = false` stays distinct from no line at all.
    if (backup->has("stream")) {
      bool stream = false;
      OSTREL_TRY(backup->boolean("stream", stream));
      cfg.Backup.Stream = stream;
    }
    if (backup->has("seekable")) {
      bool seekable = false;
      OSTREL_TRY(backup->boolean("seekable", seekable));
      cfg.Backup.Seekable = seekable;
    }
    OSTREL_TRY(backup->optionalInteger("threads", cfg.Backup.Threads));
    // TOML creates the parent of a dotted header implicitly, so a file with [backup.schedule] and
    // no [backup] still gets here.
    if (auto schedule = OSTREL_TRY(backup->table("schedule"))) {
      auto& s = cfg.Backup.Schedule;
      OSTREL_TRY(schedule->boolean("enabled", s.Enabled));
      OSTREL_TRY(schedule->integer("hour", s.Hour));
      OSTREL_TRY(schedule->integer("minute", s.Minute));
      OSTREL_TRY(schedule->text("timezone", s.Timezone));
    }
  }
  if (auto encryption = OSTREL_TRY(top.table("encryption"))) {
    OSTREL_TRY(encryption->optionalTextList("recipients", cfg.Encryption.Recipients));
  }
  if (auto notify = OSTREL_TRY(top.table("notify"))) {
    auto& n = cfg.Notify;
    bool macos = false;
    if (notify->has("macos")) {
      OSTREL_TRY(notify->boolean("macos", macos));
      n.Macos = macos;
    }
    OSTREL_TRY(notify->text("webhook", n.Webhook));
    // When the key is absent, the record keeps its initial 48; a written 0 is stored as 0.
    OSTREL_TRY(notify->integer("alert_after_hours", n.AlertAfterHours));
  }
  return ok();
}

// Makes a TOML basic string that parses back to the same text: `C:\data` becomes "C:\\data", with
// the quotes included.
std::string quote(std::string_view s) {
  std::string out = "\"";
  // Taken as unsigned, since bytes of UTF-8 text above 0x7f could otherwise be negative and fall
  // under the control-character test below.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += absl::StrFormat("\\u%04X", c);
        } else {
          // Bytes of multi-byte UTF-8 characters pass through one by one and unchanged, so Chinese
          // text stays readable in the file.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

Status checkConfigFileKind(const std::string& cfgPath) {
  struct stat st;
  // stat() follows links, so a link is judged by its target. Any failure of stat() counts as
  // success here, leaving the error to whoever opens the file.
  if (::stat(cfgPath.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return ok();
  return std::unexpected(Error("配置文件不是普通文件: " + cfgPath));
}

Result<Config> loadConfig(const std::string& cfgPath) {
  // Has to come before the read: opening a named pipe for reading would wait until a writer turns
  // up.
  if (auto kind = checkConfigFileKind(cfgPath); !kind) {
    return std::unexpected(Error::wrap("读取配置文件失败: %w", kind.error()));
  }
  auto text = readFile(cfgPath, kMaxConfigBytes);
  if (!text) return std::unexpected(Error::wrap("读取配置文件失败: %w", text.error()));
  // The reader would run out of stack on a file nested thousands of levels
  // deep; such a file is refused before it gets there.
  if (auto nesting = checkTomlNesting(*text); !nesting) {
    return std::unexpected(Error::wrap("解析配置文件失败: %w", nesting.error()));
  }
  // The reader sees only ASCII: its test for Unicode blanks is undefined
  // for some code points.
  auto ascii = asciiTomlText(*text);
  if (!ascii) return std::unexpected(Error::wrap("解析配置文件失败: %w", ascii.error()));
  // The TOML reader reports syntax errors by exception; they stop here.
  toml::table parsed;
  try {
    parsed = toml::parse(*ascii, cfgPath);
  } catch (const toml::parse_error& err) {
    Error cause(absl::StrFormat("toml: line %d, column %d: %s", err.source().begin.line,
                                err.source().begin.column, err.description()));
    return std::unexpected(Error::wrap("解析配置文件失败: %w", cause));
  }
  Config cfg;
  if (auto decoded = decode(parsed, cfg); !decoded) {
    return std::unexpected(Error::wrap("解析配置文件失败: %w", decoded.error()));
  }
  // Runs only once decoding has succeeded, so a file with a value of the wrong kind yields its
  // error and no list of unknown keys.
  cfg.Unknown = findUnknownSettings(parsed);
  return cfg;
}

// Without optional settings this gives fifteen lines: seven for [cos], a blank, two for [backup]
// and five for the schedule. The indentation is only for the eye; TOML ignores it.
std::string encodeConfig(const Config& cfg) {
  const auto& c = cfg.Cos;
  const auto& s = cfg.Backup.Schedule;
  std::string out;
  out += "[cos]\n";
  out += "  secret_id = " + quote(c.SecretID) + "\n";
  out += "  secret_key = " + quote(c.SecretKey) + "\n";
  out += "  bucket = " + quote(c.Bucket) + "\n";
  out += "  region = " + quote(c.Region) + "\n";
  out += "  prefix = " + quote(c.Prefix) + "\n";
  out += absl::StrFormat("  keep_days = %d\n", c.KeepDays);
  if (c.UploadLimit) out += "  upload_limit = " + quote(*c.UploadLimit) + "\n";
  out += "\n";
  out += "[backup]\n";
  out += "  data_dir = " + quote(cfg.Backup.DataDir) + "\n";
  if (const auto& exclude = cfg.Backup.Exclude) {
    std::string list;
    for (const std::string& pattern : *exclude) {
      // An empty `list` surely means the first item, because quote() returns at least the two
      // quote marks even for an empty pattern.
      if (!list.empty()) list += ", ";
      list += quote(pattern);
    }
    // A set but empty list is written as `exclude = []`, so it loads again as set and not as
    // absent.
    out += "  exclude = [" + list + "]\n";
  }
  // Tests whether the setting is present, not its value: an explicit false is written too.
  if (cfg.Backup.Stream) {
    out += absl::StrFormat("  stream = %s\n", *cfg.Backup.Stream ? "true" : "false");
  }
  if (cfg.Backup.Seekable) {
    out += absl::StrFormat("  seekable = %s\n", *cfg.Backup.Seekable ? "true" : "false");
  }
  if (const auto& threads = cfg.Backup.Threads) {
    out += absl::StrFormat("  threads = %d\n", *threads);
  }
  // Every key of [backup] must be written before this header, since in TOML a key belongs to the
  // last header above it.
  out += "  [backup.schedule]\n";
  out += absl::StrFormat("    enabled = %s\n", s.Enabled ? "true" : "false");
  out += absl::StrFormat("    hour = %d\n", s.Hour);
  out += absl::StrFormat("    minute = %d\n", s.Minute);
  out += "    timezone = " + quote(s.Timezone) + "\n";
  if (const auto& recipients = cfg.Encryption.Recipients) {
    std::string list;
    for (const std::string& key : *recipients) {
      if (!list.empty()) list += ", ";
      list += quote(key);
    }
    out += "\n";
    out += "[encryption]\n";
    out += "  recipients = [" + list + "]\n";
  }
  // The table appears only for values the user set apart from the defaults,
  // so that a file without it stays without it.
  const NotifyConfig& n = cfg.Notify;
  const NotifyConfig defaults;
  // An explicit `macos = false` differs from the unset default and is kept, while
  // `alert_after_hours = 48` equals it and is dropped, which loads back as the same value. When
  // the records differ, at least one of the three lines follows the header.
  if (n != defaults) {
    out += "\n";
    out += "[notify]\n";
    if (n.Macos) out += absl::StrFormat("  macos = %s\n", *n.Macos ? "true" : "false");
    if (n.Webhook != defaults.Webhook) out += "  webhook = " + quote(n.Webhook) + "\n";
    if (n.AlertAfterHours != defaults.AlertAfterHours) {
      out += absl::StrFormat("  alert_after_hours = %d\n", n.AlertAfterHours);
    }
  }
  return out;
}

Status saveConfig(const std::string& cfgPath, const Config& cfg) {
  // Encoded before the file is opened, because O_TRUNC empties it at once.
  const std::string text = encodeConfig(cfg);
  // Rewritten in place, not replaced by a rename: the daemon watches this
  // file for writes.
  auto fd = openFile(cfgPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return std::unexpected(Error::wrap("写入配置文件失败: %w", fd.error()));
  if (auto w = writeAll(fd->get(), text); !w) {
    return std::unexpected(Error::wrap("写入配置文件失败: %w", w.error()));
  }
  // Closed by hand to see the result: some file systems report a failed write only at close.
  if (auto closed = fd->close(); !closed) {
    return std::unexpected(Error::wrap("写入配置文件失败: %w", closed.error()));
  }
  return ok();
}

// Writes the commented text itself, not an encoded record, so the explanations reach the user. The
// log lines come only after the write has succeeded.
Status generateDefaultConfig(const std::string& configPath) {
  auto fd = openFile(configPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return std::unexpected(Error::wrap("创建配置文件失败: %w", fd.error()));
  if (auto w = writeAll(fd->get(), defaultConfigText()); !w) {
    return std::unexpected(Error::wrap("写入配置文件内容失败: %w", w.error()));
  }
  printLog("init", "已生成默认配置文件 " + configPath + "，请修改后重新运行。");
  printLog("init", "注意: Bucket 需为 'name-appid' 格式，Region 形如 ap-shanghai。");
  return ok();
}

}  // namespace ostrel
