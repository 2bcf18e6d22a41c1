/*
 * Reports a fatal error, then ends the process; an empty optional passes straight through.
 */
#include "console/program_exit.h"

#include <string>

#include "core/log.h"

namespace ostrel {

void exitIfError(const std::optional<Error>& err, std::string_view msg) {
  if (!err) return;
  printLog("error", std::string(msg) + ": " + err->message());
  exitProcess(1);
}

}  // namespace ostrel
