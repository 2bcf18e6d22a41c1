#pragma once

#include <string>

namespace ostrel {

// Main menu option 6: where and what this program is, with usage hints.
void showBasicStatus();

// The system and processor this build is for, in lower case as Go names
// them ("darwin", "linux"; "arm64", "amd64"), and the compiler it was built
// with ("GCC 12.2.0").
std::string buildOperatingSystem();
std::string buildArchitecture();
std::string buildToolchain();

}  // namespace ostrel
