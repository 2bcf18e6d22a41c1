#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

// The few facts about files and processors whose spelling differs between
// Linux and macOS.
namespace ostrel {

// How many processors this process may run on (at least 1).
int usableCpuCount();

// The modification time of a stat record with its nanoseconds.
timespec modificationTime(const struct stat& st);

unsigned deviceMajor(dev_t dev);
unsigned deviceMinor(dev_t dev);

}  // namespace ostrel
