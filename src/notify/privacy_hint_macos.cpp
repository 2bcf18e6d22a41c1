#include <limits.h>
#include <stdlib.h>

#include "notify/privacy_hint.h"
#include "service/service_manager.h"

namespace ostrel {

std::optional<std::string> privacyDenialHintHere(const Error& error) {
  // The access is granted to the program file itself, not to a link to it
  // (Homebrew's bin/ holds links into its Cellar).
  std::string program = getCurrentExecutablePath();
  char real[PATH_MAX];
  if (::realpath(program.c_str(), real) != nullptr) program = real;
  return privacyDenialHint(error, program);
}

}  // namespace ostrel
