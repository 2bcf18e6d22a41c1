#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

// The few facts about files, processors and memory whose spelling differs
// between Linux and macOS.
namespace ostrel {

// How many processors this process may run on (at least 1).
int usableCpuCount();

// The machine's physical memory in bytes; 0 when the system does not say.
int64_t physicalMemoryBytes();

// The modification and status-change times of a stat record with their
// nanoseconds.
timespec modificationTime(const struct stat& st);
timespec changeTime(const struct stat& st);

// Tells the system that `length` bytes of the open file from `offset` on
// will be read soon, so that it may start reading them into its cache. A
// hint only: nothing is reported, whatever the system makes of it.
void adviseWillRead(int fd, int64_t offset, int64_t length);

unsigned deviceMajor(dev_t dev);
unsigned deviceMinor(dev_t dev);

// The system the program was built for, as Go names it ("darwin", "linux").
const char* operatingSystemName();

// Whether the program was built for macOS.
bool isMacos();

}  // namespace ostrel
