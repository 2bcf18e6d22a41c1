#pragma once

// The loader's side of config_keys.h, on the TOML reader's tree (for the
// core's own sources: the reader is private to it).

#include <toml++/toml.h>

#include <string_view>
#include <vector>

#include "core/config_keys.h"

namespace ostrel {

// The node the loader takes for `key`: the exact key if present, else one
// that differs only in letter case.
const toml::node* findConfigKey(const toml::table& table, std::string_view key);

// The keys and tables of `root` that the loader does not read, in the order
// they stand in the file. A key the loader takes in another letter case is
// read; a second spelling of one it already took is not.
std::vector<UnknownSetting> findUnknownSettings(const toml::table& root);

}  // namespace ostrel
