// Stand-in for the macOS SDK header, for scripts/check-libcxx.py only.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
typedef const struct __CFString* CFStringRef;
// What CFSTR expands to: a constant string made at compile time.
CFStringRef __CFStringMakeConstantString(const char* cStr);
#define CFSTR(cStr) __CFStringMakeConstantString("" cStr "")
#ifdef __cplusplus
}
#endif
