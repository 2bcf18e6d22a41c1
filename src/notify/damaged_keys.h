#pragma once

// logs/damaged-keys.json: the keys of objects an upload left in the bucket
// under a backup's name, damaged or not to be checked, because deleting
// them failed. The next run deletes them before its own upload; the listing
// of backups marks them, and "latest" passes over them.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/workdir.h"

namespace ostrel {

// {"damaged": [{"key": "..."}, ...]}
std::string encodeDamagedKeys(const std::vector<std::string>& keys);
Result<std::vector<std::string>> parseDamagedKeys(std::string_view text);

// The keys in the file, in the order they were noted; none without a file.
Result<std::vector<std::string>> readDamagedKeys();

// Replaces the file with `keys` (in one step, mode 0644); no keys removes it.
Status writeDamagedKeys(const std::vector<std::string>& keys);

// Adds `key` to the file unless it is there already.
Status addDamagedKey(const std::string& key);

}  // namespace ostrel
