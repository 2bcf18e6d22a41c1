#pragma once

#include <optional>
#include <string>

namespace ostrel {

// The path of the running executable as the operating system reports it
// (possibly relative to the start directory); nothing when it cannot tell.
// One implementation per platform.
std::optional<std::string> osExecutablePath();

}  // namespace ostrel
