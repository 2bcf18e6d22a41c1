/*
 * Finds the keys of a parsed file that the loader did not read and says where a misplaced one
 * belongs. Everything derives from kSettings: the known tables come from its paths, and the search
 * walks the tree, entering only those tables. Whether a key was read is decided by asking
 * findConfigKey, the loader's own lookup, and comparing node addresses, so the tree must stay in
 * place during the walk.
 */
#include "core/config_keys.h"

#include <algorithm>
#include <cctype>
#include <tuple>
#include <utility>

#include "core/config_unknown.h"

namespace ostrel {
namespace {

// In the order of the file; a new setting goes into its table's group.
constexpr ConfigSetting kSettings[] = {
    {"cos", "secret_id"},
    {"cos", "secret_key"},
    {"cos", "bucket"},
    {"cos", "region"},
    {"cos", "prefix"},
    {"cos", "keep_days"},
    {"cos", "upload_limit"},
    {"backup", "data_dir"},
    {"backup", "exclude"},
    {"backup", "stream"},
    {"backup", "seekable"},
    {"backup", "threads"},
    {"backup.schedule", "enabled"},
    {"backup.schedule", "hour"},
    {"backup.schedule", "minute"},
    {"backup.schedule", "timezone"},
    {"encryption", "recipients"},
    {"notify", "macos"},
    {"notify", "webhook"},
    {"notify", "alert_after_hours"},
};

// Works byte by byte; the cast is needed because std::tolower is undefined for negative values
// other than EOF.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool sameName(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// A table of the settings (or a parent of one): its parent and its own key.
struct KnownTable {
  // Empty for a top-level table. Both views point into the string literals of kSettings and so
  // never dangle.
  std::string_view parent;
  std::string_view key;
};

// Climbs from each setting's table to the top, so parents are known even without settings of their
// own: "backup.schedule" gives {"backup", "schedule"}, then {"", "backup"}.
std::vector<KnownTable> knownTables() {
  std::vector<KnownTable> tables;
  for (const ConfigSetting& s : kSettings) {
    std::string_view path = s.table;
    while (!path.empty()) {
      const size_t dot = path.rfind('.');
      KnownTable t = dot == std::string_view::npos
                         ? KnownTable{"", path}
                         : KnownTable{path.substr(0, dot), path.substr(dot + 1)};
      // Many settings share a table; the seven rows of "cos" leave one entry.
      const bool seen = std::ranges::any_of(
          tables, [&](const KnownTable& k) { return k.parent == t.parent && k.key == t.key; });
      if (!seen) tables.push_back(t);
      path = t.parent;
    }
  }
  return tables;
}

std::string joined(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

struct Found {
  toml::source_position at;
  UnknownSetting setting;
};

class UnknownFinder {
 public:
  // Results gather in found_, which is not cleared, so a finder serves one run.
  std::vector<UnknownSetting> run(const toml::table& root) {
    walk(root, "", "");
    // The parser's table iterates in key order, not file order; the positions restore the latter.
    std::ranges::stable_sort(found_, [](const Found& a, const Found& b) {
      return std::tie(a.at.line, a.at.column) < std::tie(b.at.line, b.at.column);
    });
    std::vector<UnknownSetting> out;
    for (Found& f : found_) out.push_back(std::move(f.setting));
    return out;
  }

 private:
  // `path` is the table's name in the program's spelling, `shown` in the
  // file's.
  void walk(const toml::table& table, std::string_view path, const std::string& shown) {
    for (const auto& [k, node] : table) {
      const std::string_view key = k.str();
      const std::string name = joined(shown, key);
      // An unknown table is not entered: it is reported once as a whole, and its keys are not
      // listed.
      if (const KnownTable* sub = tableReadAs(table, path, node)) {
        // For [Backup.Schedule] the path becomes "backup.schedule", which matches kSettings, while
        // the name shown stays as the user wrote it.
        walk(*node.as_table(), joined(path, sub->key), name);
        continue;
      }
      if (settingReadAs(table, path, node)) continue;
      const bool isTable = node.is_table() || node.is_array_of_tables();
      found_.push_back(
          {node.source().begin, {isTable ? "[" + name + "]" : name, knownElsewhere(path, key)}});
    }
  }

  // The known table that the loader reads `node` as, if any.
  const KnownTable* tableReadAs(const toml::table& table, std::string_view path,
                                const toml::node& node) const {
    if (!node.is_table()) return nullptr;
    for (const KnownTable& t : tables_) {
      // Comparing addresses settles duplicates in different case: with both [cos] and [Cos]
      // present, the lookup returns the exact one, and [Cos] is reported.
      if (t.parent == path && findConfigKey(table, t.key) == &node) return &t;
    }
    return nullptr;
  }

  static bool settingReadAs(const toml::table& table, std::string_view path,
                            const toml::node& node) {
    return std::ranges::any_of(kSettings, [&](const ConfigSetting& s) {
      return s.table == path && findConfigKey(table, s.key) == &node;
    });
  }

  // The other tables that have a setting or a table named `key`.
  std::vector<std::string> knownElsewhere(std::string_view path, std::string_view key) const {
    std::vector<std::string> where;
    auto add = [&](std::string_view table) {
      // Leaves out the table where the key already stands, and the top level, which has no name to
      // show in a hint.
      if (table == path || table.empty()) return;
      if (std::ranges::find(where, table) == where.end()) where.emplace_back(table);
    };
    for (const ConfigSetting& s : kSettings) {
      // Case is ignored here, so `Hour` under [backup] still points to "backup.schedule".
      if (sameName(s.key, key)) add(s.table);
    }
    for (const KnownTable& t : tables_) {
      // A misplaced table is pointed to its parent: [schedule] at the top level yields "backup".
      if (sameName(t.key, key)) add(t.parent);
    }
    return where;
  }

  // Must not change during the walk, since tableReadAs hands out pointers into it.
  const std::vector<KnownTable> tables_ = knownTables();
  std::vector<Found> found_;
};

}  // namespace

std::span<const ConfigSetting> configSettings() { return kSettings; }

// When only variants in other letter case exist, the first in the table's iteration order wins.
// The node still belongs to `table`.
const toml::node* findConfigKey(const toml::table& table, std::string_view key) {
  if (const toml::node* exact = table.get(key)) return exact;
  const std::string wanted = lower(key);
  for (const auto& [k, v] : table) {
    if (lower(k.str()) == wanted) return &v;
  }
  return nullptr;
}

std::vector<UnknownSetting> findUnknownSettings(const toml::table& root) {
  return UnknownFinder().run(root);
}

// For `hour` under [backup] the text ends in "backup.hour（应在 [backup.schedule] 中）"; with no known
// place the bracketed part is left out.
std::string unknownSettingText(const UnknownSetting& unknown) {
  std::string text = "⚠️  未知配置项: " + unknown.Name;
  if (!unknown.KnownIn.empty()) {
    text += "（应在 ";
    for (size_t i = 0; i < unknown.KnownIn.size(); ++i) {
      if (i > 0) text += " 或 ";
      text += "[" + unknown.KnownIn[i] + "]";
    }
    text += " 中）";
  }
  return text;
}

}  // namespace ostrel
