#include "console/main_menu.h"

namespace ostrel {

void showInteractiveMenu() {}

}  // namespace ostrel
