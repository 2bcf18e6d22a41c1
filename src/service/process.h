#pragma once

#include <string>
#include <vector>

#include "absl/time/time.h"
#include "core/error.h"

namespace ostrel {

// Where a child's output goes.
enum class ChildOutput {
  Inherit,  // this process's own descriptor (the terminal)
  Discard,  // the null device
  Capture,  // collected and returned
};

struct CommandOptions {
  ChildOutput Stdout = ChildOutput::Inherit;
  ChildOutput Stderr = ChildOutput::Inherit;
  // Standard input is the null device unless the child needs the terminal
  // (a terminal editor run in the foreground).
  bool InheritStdin = false;
  // The child leads a process group of its own, so a terminal's Ctrl-C
  // reaches this program and not the child.
  bool NewProcessGroup = false;
  // Above zero: a child still running after this long is killed (SIGKILL to
  // its process ID) and reaped; the command fails with an error of kind
  // TimedOut. Zero: waited for however long it takes.
  absl::Duration Timeout = absl::ZeroDuration();
};

// What a command wrote to the streams the caller asked to capture.
struct CommandOutput {
  std::string Stdout;
  std::string Stderr;
};

// Runs a system command and waits for it to end: argv[0] is looked up on the
// PATH (a name holding "/" is used as it is), the arguments are passed as
// separate words with no shell in between, and the child starts with the
// default signal dispositions and an empty signal mask.
//
// Fails when the command cannot be started ("exec: \"name\": executable file
// not found in $PATH" for a name; "fork/exec /path: no such file or
// directory", the system's text in lower case, for a path or another
// failure to start) or when it ends with a non-zero
// status ("exit status N") or by a signal ("signal: <name>"), or ran past
// options.Timeout ("timed out after <duration>: killed").
Result<CommandOutput> runCommand(const std::vector<std::string>& argv,
                                 const CommandOptions& options = {});

// Where a program name resolves on the PATH, as runCommand would find it;
// empty when it does not.
std::string lookPath(const std::string& name);

}  // namespace ostrel
