#pragma once

namespace ostrel {

// The help and version texts, printed on standard output.
extern const char* const kHelpText;
extern const char* const kVersionText;

}  // namespace ostrel
