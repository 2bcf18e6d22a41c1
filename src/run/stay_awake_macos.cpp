#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/pwr_mgt/IOPMLib.h>

#include "run/stay_awake.h"

namespace ostrel {

// A power assertion that prevents idle system sleep (the display may still
// sleep); released when the run ends.
struct StayAwake::Held {
  IOPMAssertionID id = 0;
};

StayAwake::StayAwake() {
  IOPMAssertionID id = 0;
  if (IOPMAssertionCreateWithName(kIOPMAssertPreventUserIdleSystemSleep, kIOPMAssertionLevelOn,
                                  CFSTR("ostrel backup"), &id) == kIOReturnSuccess) {
    held_ = std::make_unique<Held>(Held{id});
  }
}

StayAwake::~StayAwake() {
  if (held_) (void)IOPMAssertionRelease(held_->id);
}

}  // namespace ostrel
