#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"

namespace ostrel {

// The working-directory layout. Every path is relative to the working
// directory, which the program never changes.
inline constexpr const char* kConfigDir = "config";
inline constexpr const char* kLogsDir = "logs";
inline constexpr const char* kTmpDir = "tmp";

// Creates config/, logs/ and tmp/ (mode 0755, with parents), stopping at the
// first failure.
Status setupDirectories();

// Removes tmp/ with everything in it and creates it again (mode 0755).
Status prepareTempDir();

// Removes tmp/; a failure ends the process through exitIfError.
void cleanupTempDir();

// Does nothing without an error; otherwise logs "<msg>: <error>" at level
// error and ends the process with status 1 once the line is in the log file.
void exitIfError(const std::optional<Error>& err, std::string_view msg);

// The same for a Status.
inline void exitIfError(const Status& status, std::string_view msg) {
  if (!status) exitIfError(std::optional<Error>(status.error()), msg);
}

}  // namespace ostrel
