// The schedule menu on its own, as the main menu's option 5 opens it: sets
// up the working directory the way the program does, runs the menu until the
// user leaves it, and ends with status 0.
#include <clocale>
#include <csignal>

#include "console/schedule_menu.h"
#include "core/log.h"
#include "core/workdir.h"

int main() {
  using namespace ostrel;
  std::setlocale(LC_CTYPE, "C.UTF-8");
  std::signal(SIGPIPE, SIG_IGN);
  exitIfError(setupDirectories(), "确保目录存在失败");
  handleScheduleMenu();
  flushLogs();
  return 0;
}
