#pragma once

namespace ostrel {

// The 服务管理 menu of the console; returns to the main menu when the user
// leaves it (or when standard input has ended).
void handleServiceMenu();

// Its six actions. Each prints its title below the menu still on screen,
// runs one operation of the service manager and waits for Enter.
void installAutoStart();
void startService();
void stopService();
void restartService();
void showDetailedServiceStatus();
void uninstallService();

}  // namespace ostrel
