// Stand-in for the macOS SDK header, for scripts/check-libcxx.py only.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
// The process's environment (a shared library cannot use `environ`).
char*** _NSGetEnviron(void);
#ifdef __cplusplus
}
#endif
