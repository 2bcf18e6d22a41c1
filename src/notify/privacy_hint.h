#pragma once

// What to tell a Mac user whose files the system would not let this program
// read: macOS answers "Operation not permitted" (EPERM) for the folders its
// privacy settings guard (Documents, Desktop, Downloads, Mail, Photos) until
// the program is given Full Disk Access.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ostrel {

// "macOS 拒绝访问 <path>：请在 系统设置 → 隐私与安全性 → 完全磁盘访问权限 中添加
// <program>" when `error` is an EPERM failure on a file (the path it names);
// nothing for any other error.
std::optional<std::string> privacyDenialHint(const Error& error, std::string_view program);

// The hint for `error` on this machine: on macOS, naming this program by its
// real path (links resolved); never on other systems, whose EPERM means
// something else.
std::optional<std::string> privacyDenialHintHere(const Error& error);

}  // namespace ostrel
