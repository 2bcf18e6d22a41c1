#pragma once

#include <sys/types.h>

#include <string>

namespace ostrel {

// The calls of the restore's disk writer whose form differs between Linux
// and macOS. Each returns 0, or -1 with errno set.

// Makes the named pipe `name` in the open directory `dirFd`; `path` is the
// same place as a whole path, for a system that has no mkfifoat.
int makeFifoAt(int dirFd, const char* name, const std::string& path, mode_t mode);

// Sets the mode of the symbolic link `name` in `dirFd` itself, where the
// system keeps one (macOS); Linux links have none to set.
int setLinkModeAt(int dirFd, const char* name, mode_t mode);

}  // namespace ostrel
