#pragma once

// Which keys of the configuration file are settings of the program, and
// what the loader says of the others.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// One setting: its table ("" for the top level, "backup.schedule" for a
// nested one) and its key.
struct ConfigSetting {
  std::string_view table;
  std::string_view key;
};

// Every setting the program reads, the one list: a key the loader reads is
// added here too (config.cpp's decode reads them), or the file's users are
// told it does nothing. The tables are those the settings name, with their
// parents.
std::span<const ConfigSetting> configSettings();

// A key or table in the file that is no setting of the program (misspelled,
// or in the wrong table): the loader passes over it.
struct UnknownSetting {
  // "backup.schedule.exclude"; a top-level key by itself ("exlude"); a
  // table in brackets ("[backupp]").
  std::string Name;
  // The tables where a setting (or a table) of that name belongs, ignoring
  // letter case ("backup"); empty when the program has none elsewhere.
  std::vector<std::string> KnownIn;
  bool operator==(const UnknownSetting&) const = default;
};

// "⚠️  未知配置项: <name>", followed by "（应在 [<table>] 中）" when the
// setting belongs elsewhere ("（应在 [a] 或 [b] 中）" for two tables).
std::string unknownSettingText(const UnknownSetting& unknown);

}  // namespace ostrel
