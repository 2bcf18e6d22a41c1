#pragma once

#include <string_view>

namespace ostrel {

// The interactive console. Without a terminal on standard input it runs one
// backup instead (handleNonInteractiveMode).
void showInteractiveMenu();

// One backup run for callers without a terminal; ends the process with
// status 1 on a configuration problem or a failed backup.
void handleNonInteractiveMode();

// The option list of the main menu.
void showMainMenuOptions();

// What a (trimmed) answer at the main menu asks for.
enum class MainMenuChoice {
  ImmediateBackup,  // "1"
  ConfigMenu,       // "2"
  ServiceMenu,      // "3"
  LogMenu,          // "4"
  ScheduleMenu,     // "5"
  BasicStatus,      // "6"
  Exit,             // "0", "7", "q", "Q", "exit", "quit"
  NoAnswer,         // the empty answer
  Invalid,          // anything else
};
MainMenuChoice parseMainMenuAnswer(std::string_view answer);

// The exit screen: what goes on without the console; then the process ends
// with status 0.
[[noreturn]] void showExitScreen();

}  // namespace ostrel
