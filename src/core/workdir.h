#pragma once

#include "core/error.h"

namespace ostrel {

// The working-directory layout. Every path is relative to the working
// directory, which the program never changes.
inline constexpr const char* kConfigDir = "config";
inline constexpr const char* kLogsDir = "logs";
inline constexpr const char* kTmpDir = "tmp";

// Creates config/, logs/ and tmp/ (mode 0755, with parents), stopping at the
// first failure. tmp/ stays empty until a run makes it again (0700).
Status setupDirectories();

// Removes tmp/ with everything in it and creates it again, mode 0700
// whatever the umask: it holds the archive of the whole source.
Status prepareTempDir();

}  // namespace ostrel
