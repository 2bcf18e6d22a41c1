#pragma once

namespace ostrel {

// Standard input is interactive when it is a character device (a terminal;
// the null device counts too). When its status cannot be read, it is not.
bool isInteractiveInput();

}  // namespace ostrel
