// Stand-in for the macOS SDK header, for scripts/check-libcxx.py only.
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
// Declares just enough of the power assertion calls for a caller to create a named assertion,
// receive its ID through the last parameter and hand that ID to the release call later; the
// functions have no bodies here.
typedef int kern_return_t;
typedef kern_return_t IOReturn;
#define kIOReturnSuccess 0
typedef uint32_t IOPMAssertionID;
typedef uint32_t IOPMAssertionLevel;
enum { kIOPMAssertionLevelOff = 0, kIOPMAssertionLevelOn = 255 };
#define kIOPMAssertPreventUserIdleSystemSleep CFSTR("PreventUserIdleSystemSleep")
IOReturn IOPMAssertionCreateWithName(CFStringRef AssertionType, IOPMAssertionLevel AssertionLevel,
                                     CFStringRef AssertionName, IOPMAssertionID* AssertionID);
IOReturn IOPMAssertionRelease(IOPMAssertionID AssertionID);
#ifdef __cplusplus
}
#endif
