#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace ostrel {

// The property list of the daemon's LaunchAgent: the job `label` runs
// `programPath --daemon` in the program's directory, with its output in
// logs/daemon.log and logs/daemon-error.log there. Four-space indents, one
// line feed between lines, none after the last.
std::string launchAgentPlist(std::string_view label, std::string_view programPath);

// Refuses a program path that holds a control character (a byte below 0x20
// or DEL): the plist would name another file, or be no valid XML at all.
// The error names the path, its control characters written out.
Status checkLaunchAgentProgramPath(std::string_view programPath);

// The directory part of a program path as the job's working directory:
// everything before the last "/" ("." when there is none, "/" for a program
// in the root).
std::string programDirectory(std::string_view programPath);

// The directory of the job's output files: logs/ in the program's directory.
std::string launchAgentLogDirectory(std::string_view programPath);

// Makes launchAgentLogDirectory(programPath) (mode 0755, with its parents; an
// existing directory is kept). launchd opens the job's output files before
// the program runs and makes no directory for them, so without it the
// daemon's output would be lost. Does nothing for the program path "unknown",
// whose plist names relative paths.
Status makeLaunchAgentLogDirectory(std::string_view programPath);

// `text` as XML character data: &, < and > as entity references.
std::string xmlEscape(std::string_view text);

// Replaces the content of `path` as one step: a reader sees the old document
// or the new one, never a part. A new file gets mode 0644 (less the creation
// mask); an existing one keeps its mode.
Status replaceFileContent(const std::string& path, std::string_view content);

}  // namespace ostrel
