#pragma once

namespace ostrel {

// The interactive console. Without a terminal on standard input it runs one
// backup instead (handleNonInteractiveMode).
void showInteractiveMenu();

}  // namespace ostrel
