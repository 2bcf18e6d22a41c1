#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config_keys.h"
#include "core/error.h"
#include "core/workdir.h"

namespace ostrel {

struct CosConfig {
  std::string SecretID;
  std::string SecretKey;
  std::string Bucket;
  std::string Region;
  std::string Prefix;
  int64_t KeepDays = 0;
  // Optional settings: absent from the file means the program's behaviour
  // without them, and saveConfig writes only what the file had.
  // `upload_limit`: upload bytes per second as size text ("5MB", "800kB";
  // "0" = no cap).
  std::optional<std::string> UploadLimit;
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
  // Optional `exclude`: gitignore-style patterns matched against paths
  // relative to DataDir.
  std::optional<std::vector<std::string>> Exclude;
  // Optional `stream`: true uploads the archive while it is written, with
  // nothing of it on disk; false always writes it to tmp/ first. Unset: to
  // tmp/, unless the disk has too little room for it.
  std::optional<bool> Stream;
  // Optional `seekable`: true compresses the archive as independent frames
  // of about 4 MiB followed by an index of its entries and a seek table, so
  // that one file can be fetched back without the whole object. Absent or
  // false: one frame, as always.
  std::optional<bool> Seekable;
  // Optional `threads`: at most this many compression workers, for a run
  // that leaves cores free; absent or 0: as many as the machine allows.
  std::optional<int64_t> Threads;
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

// The optional [encryption] table. Recipients absent or empty: backups are
// stored unencrypted, as "backup-….tar.zst". Each recipient is an age
// X25519 public key ("age1…"); the keys are read and checked by
// crypto/configured_recipients.h, since a key's form is the age format's.
struct EncryptionConfig {
  std::optional<std::vector<std::string>> Recipients;
  bool operator==(const EncryptionConfig&) const = default;
};

// Whether failures post a desktop notice under these settings.
bool desktopNoticesOn(const NotifyConfig& notify);

struct Config {
  CosConfig Cos;
  BackupConfig Backup;
  NotifyConfig Notify;
  EncryptionConfig Encryption;
  // What loadConfig passed over in the file, in the file's order: told by
  // the validation and by every run, never written by saveConfig. A note on
  // the file rather than a setting, so records compare without it.
  std::vector<UnknownSetting> Unknown;
  bool operator==(const Config& other) const {
    return Cos == other.Cos && Backup == other.Backup && Notify == other.Notify &&
           Encryption == other.Encryption;
  }
};

// Reads and parses the file into a fresh record. Missing keys stay empty,
// zero or false; keys are matched exactly first, then ignoring letter case;
// unknown keys and tables are not read (they are listed in Unknown); a value
// of the wrong kind fails.
// Anything at the path that is not a regular file (a named pipe, a
// directory, a device) is refused without opening it: "读取配置文件失败:
// 配置文件不是普通文件: <path>".
Result<Config> loadConfig(const std::string& cfgPath);

// Fails with "配置文件不是普通文件: <path>" when something other than a
// regular file (or a link to one) stands at the path; succeeds when it is
// one or when nothing is there. Opens nothing, so it never waits.
Status checkConfigFileKind(const std::string& cfgPath);

// Writes the whole record in place (an existing file keeps its mode, a new
// one gets 0600) in the program's fixed fifteen-line layout, with a line for
// each optional setting of [cos] and [backup] the record has, followed by an
// [encryption] table when the record has a recipients list and a [notify] table
// only when a value there is not its default.
Status saveConfig(const std::string& cfgPath, const Config& cfg);

// Writes the default text, replacing whatever is at the path, and logs the
// two "init" lines.
Status generateDefaultConfig(const std::string& configPath);

// The default configuration text, byte for byte.
const std::string& defaultConfigText();

// The record as saveConfig writes it.
std::string encodeConfig(const Config& cfg);

}  // namespace ostrel
