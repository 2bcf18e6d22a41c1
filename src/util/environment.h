#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel {

// The value of the environment variable `name`; nothing when it is unset.
std::optional<std::string_view> environmentValue(const char* name);

// The value of `name` when it is set and not empty, as a C string for the
// libraries that take one; nullptr otherwise.
const char* nonEmptyEnvironmentValue(const char* name);

// The value of `name` when it is a whole number above 0 in decimal digits;
// nothing otherwise. For the settings that tests shorten (a stall limit, a
// clock check): a value that is not such a number is no setting.
std::optional<int64_t> positiveEnvironmentNumber(const char* name);

}  // namespace ostrel
