// The log menu on its own, as the main menu opens it: for the terminal tests
// of its screens. Runs in the working directory it is started in and returns
// when the user leaves the menu or the input ends.
#include <clocale>
#include <csignal>
#include <initializer_list>

#include "console/log_menu.h"

int main() {
  for (const char* name : {"C.UTF-8", "UTF-8", "en_US.UTF-8"}) {
    if (std::setlocale(LC_CTYPE, name) != nullptr) break;
  }
  std::signal(SIGPIPE, SIG_IGN);
  ostrel::handleLogMenu();
  return 0;
}
