// Stand-in for the macOS SDK header, for scripts/check-libcxx.py only:
// the declarations ostrel uses, with the SDK's signatures.
#pragma once
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
// Copies the path of the running executable into buf; returns -1 and sets
// *bufsize to the size needed when buf is too small.
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);
#ifdef __cplusplus
}
#endif
