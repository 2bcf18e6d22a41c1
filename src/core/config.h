#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace ostrel {

// The path of the configuration file, relative to the working directory.
inline constexpr const char* kConfigPath = "config/config.toml";

struct CosConfig {
  std::string SecretID;
  std::string SecretKey;
  std::string Bucket;
  std::string Region;
  std::string Prefix;
  int64_t KeepDays = 0;
  bool operator==(const CosConfig&) const = default;
};

struct ScheduleConfig {
  bool Enabled = false;
  int64_t Hour = 0;
  int64_t Minute = 0;
  std::string Timezone;
  bool operator==(const ScheduleConfig&) const = default;
};

struct BackupConfig {
  std::string DataDir;
  ScheduleConfig Schedule;
  bool operator==(const BackupConfig&) const = default;
};

// The optional [notify] table: how a failed run, and backups that stopped,
// make themselves known. Absent keys keep these values.
struct NotifyConfig {
  // Desktop notices (Notification Center on macOS, notify-send elsewhere).
  // Unset: on macOS only.
  std::optional<bool> Macos;
  // A health-check URL: "<url>/start", "<url>" and "<url>/fail" are pinged.
  // Empty: no pings.
  std::string Webhook;
  // The daemon's alarm when no backup has succeeded for this long; 0 turns
  // it off.
  int64_t AlertAfterHours = 48;
  bool operator==(const NotifyConfig&) const = default;
};

// Whether failures post a desktop notice under these settings.
bool desktopNoticesOn(const NotifyConfig& notify);

struct Config {
  CosConfig Cos;
  BackupConfig Backup;
  NotifyConfig Notify;
  bool operator==(const Config&) const = default;
};

// Reads and parses the file into a fresh record. Missing keys stay empty,
// zero or false; keys are matched exactly first, then ignoring letter case;
// unknown keys and tables are ignored; a value of the wrong kind fails.
Result<Config> loadConfig(const std::string& cfgPath);

// Writes the whole record in place (an existing file keeps its mode, a new
// one gets 0600) in the program's fixed fifteen-line layout, followed by a
// [notify] table only when a value there is not its default.
Status saveConfig(const std::string& cfgPath, const Config& cfg);

// Writes the default text, replacing whatever is at the path, and logs the
// two "init" lines.
Status generateDefaultConfig(const std::string& configPath);

// The default configuration text, byte for byte.
const std::string& defaultConfigText();

// The record as saveConfig writes it.
std::string encodeConfig(const Config& cfg);

}  // namespace ostrel
