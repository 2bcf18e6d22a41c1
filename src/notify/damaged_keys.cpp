/*
 * Keeps a list of object keys in one small JSON file, converting between a vector of strings and
 * the text. Reading treats a missing file as an empty list, and writing an empty list deletes the
 * file, so the two agree on what "no keys" looks like. Adding a key reads the whole list and
 * replaces the file.
 */
#include "notify/damaged_keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fs.h"
#include "notify/json.h"

namespace ostrel {

std::string encodeDamagedKeys(const std::vector<std::string>& keys) {
  JsonRows rows;
  for (const std::string& key : keys) rows.push_back({{"key", key}});
  JsonWriter w;
  w.rows("damaged", rows);
  return w.str();
}

Result<std::vector<std::string>> parseDamagedKeys(std::string_view text) {
  const JsonObject object = OSTREL_TRY(parseJsonObject(text));
  std::vector<std::string> keys;
  auto it = object.find("damaged");
  // A missing field means no keys, but a field of another type is an error.
  if (it == object.end()) return keys;
  const auto* rows = std::get_if<JsonRows>(&it->second);
  if (rows == nullptr) return std::unexpected(Error("字段 damaged 应为数组"));
  for (const JsonRow& row : *rows) {
    for (const auto& [name, value] : row) {
      if (name == "key" && !value.empty()) keys.push_back(value);
    }
  }
  return keys;
}

Result<std::vector<std::string>> readDamagedKeys() {
  struct stat st;
  // Only ENOENT counts as "no keys"; after other lstat errors the read below still runs and
  // decides the outcome.
  if (::lstat(kDamagedKeysPath, &st) != 0 && errno == ENOENT) return std::vector<std::string>();
  auto text = readFile(kDamagedKeysPath, kMaxJsonBytes + 1);
  if (!text) {
    return std::unexpected(
        Error::wrap(std::string("读取 ") + kDamagedKeysPath + " 失败: %w", text.error()));
  }
  auto keys = parseDamagedKeys(*text);
  if (!keys) {
    return std::unexpected(
        Error::wrap(std::string("读取 ") + kDamagedKeysPath + " 失败: %w", keys.error()));
  }
  return keys;
}

Status writeDamagedKeys(const std::vector<std::string>& keys) {
  if (keys.empty()) {
    if (::unlink(kDamagedKeysPath) != 0 && errno != ENOENT) {
      return std::unexpected(systemError(std::string("unlink ") + kDamagedKeysPath));
    }
    return ok();
  }
  OSTREL_TRY(makeDirs(kLogsDir, 0755));
  return writeFileAtomic(kDamagedKeysPath, encodeDamagedKeys(keys) + "\n", 0644);
}

Status addDamagedKey(const std::string& key) {
  // A failed read returns here, before anything is written, so an unreadable list is not replaced
  // by one holding just the new key.
  std::vector<std::string> keys = OSTREL_TRY(readDamagedKeys());
  if (std::find(keys.begin(), keys.end(), key) != keys.end()) return ok();
  keys.push_back(key);
  return writeDamagedKeys(keys);
}

}  // namespace ostrel
