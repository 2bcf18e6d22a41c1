#include "console/service_menu.h"

#include "console/screen.h"
#include "console/terminal.h"

namespace ostrel {

// Placeholder until this menu lands.
void handleServiceMenu() {
  showScreenTitle("📋 服务管理");
  printLine("该菜单暂未提供");
  pauseForKey();
}

}  // namespace ostrel
