#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"

namespace ostrel {

// Does nothing without an error; otherwise logs "<msg>: <error>" at level
// error and ends the program with status 1 once the line is in the log
// file. For the program's top only (app/ and the console).
void exitIfError(const std::optional<Error>& err, std::string_view msg);

// The same for a Status.
inline void exitIfError(const Status& status, std::string_view msg) {
  if (!status) exitIfError(std::optional<Error>(status.error()), msg);
}

}  // namespace ostrel
