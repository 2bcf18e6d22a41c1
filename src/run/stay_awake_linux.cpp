#include "run/stay_awake.h"

namespace ostrel {

// Nothing to hold: a server does not sleep on its own, and desktop Linux
// has no one interface for it.
struct StayAwake::Held {};

StayAwake::StayAwake() = default;
StayAwake::~StayAwake() = default;

}  // namespace ostrel
