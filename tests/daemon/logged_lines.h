#pragma once

#include <string>
#include <vector>

namespace ostrel::testing {

// The lines this process has logged into logs/ of the working directory, each
// without its time stamp ("[level] message"), oldest first. Waits for the log
// writer first.
std::vector<std::string> loggedLines();

// How many of them are exactly `line`.
int countLogged(const std::string& line);

}  // namespace ostrel::testing
