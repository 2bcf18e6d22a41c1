#pragma once

#include <span>

#include "console/screen.h"

namespace ostrel {

// The interactive console. Without a terminal on standard input it runs one
// backup instead (handleNonInteractiveMode).
void showInteractiveMenu();

// One backup run for callers without a terminal; ends the process with
// status 1 on a configuration problem or a failed backup.
void handleNonInteractiveMode();

// The main menu's entries: "1" to "7" listed; "0", "q", "Q", "exit" and
// "quit" end the program through the exit screen as "7" does; the empty
// answer leaves the menu without it.
std::span<const MenuEntry> mainMenuEntries();

// The exit screen: what goes on without the console; then the process ends
// with status 0.
[[noreturn]] void showExitScreen();

}  // namespace ostrel
