#pragma once

namespace ostrel {

// The whole program: parses the options, runs one branch and returns the
// exit status (some branches end the process themselves).
int run(int argc, char** argv);

}  // namespace ostrel
