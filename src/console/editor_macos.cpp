#include "console/editor.h"
#include "service/process.h"

namespace ostrel {

Status openInTextEditor(const std::string& path) {
  // `open` returns at once; the editor it starts belongs to the user's
  // session, not to this terminal.
  OSTREL_TRY(runCommand(
      {"open", "-t", path},
      {.Stdout = ChildOutput::Discard, .Stderr = ChildOutput::Discard, .NewProcessGroup = true}));
  return ok();
}

}  // namespace ostrel
