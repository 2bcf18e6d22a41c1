#pragma once

#include <string_view>

#include "service/service_manager.h"

namespace ostrel {

// Readers of `launchctl list` output: one line per job, its fields the PID
// (or "-"), the last exit status and the label, split at white space.

// The state the first line holding `label` anywhere gives; later lines are
// not looked at, even when they hold the label too.
RunningState firstListedState(std::string_view listing, std::string_view label);

// The first line holding `label` whose PID field is a positive number; not
// running when there is none.
RunningState firstRunningState(std::string_view listing, std::string_view label);

}  // namespace ostrel
