#pragma once

#include "core/error.h"

namespace ostrel {

// Makes sure descriptors 0, 1 and 2 are open before the program opens any
// file of its own. A closed one would be handed to the next file opened
// (the archive, the configuration, a log file), and the log lines meant for
// standard output would be written into it. A closed standard output or
// error gets the null device; a closed standard input gets an empty pipe,
// which reads as end of input and, like the closed descriptor, is no
// terminal, so the run mode stays the one the caller chose.
Status openClosedStandardDescriptors();

}  // namespace ostrel
