#pragma once

#include <string>

#include "core/error.h"

namespace ostrel {

// Hands a file to the user's text editor. On macOS `open -t <path>` passes
// it to the default text editor in a process group of its own and returns
// once `open` has. Elsewhere the editor of $VISUAL, else $EDITOR, else `vi`
// (split into words, no shell) runs on this terminal and is waited for.
// The failure is the process runner's text.
Status openInTextEditor(const std::string& path);

}  // namespace ostrel
