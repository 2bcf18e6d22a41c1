// Stand-in for the macOS SDK header, for scripts/check-libcxx.py only.
#pragma once
#include <stdint.h>
#include <sys/types.h>
#define PROC_PIDPATHINFO_MAXSIZE (4 * 1024)
#ifdef __cplusplus
extern "C" {
#endif
// The executable path of process pid; returns its length, or 0 on failure.
int proc_pidpath(int pid, void* buffer, uint32_t buffersize);
#ifdef __cplusplus
}
#endif
