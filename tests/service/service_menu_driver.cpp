// The program with the service menu as its front door: no arguments open the
// service menu at once; any argument (--daemon) runs the program as usual.
// The menu tests use it while the real binary's main menu cannot reach the
// service menu.
#include <clocale>

#include "app/run.h"
#include "console/service_menu.h"
#include "core/log.h"

int main(int argc, char** argv) {
  if (argc > 1) return ostrel::run(argc, argv);
  std::setlocale(LC_CTYPE, "C.UTF-8");
  ostrel::handleServiceMenu();
  ostrel::flushLogs();
  return 0;
}
