#include "console/terminal.h"

#include <sys/stat.h>
#include <unistd.h>

namespace ostrel {

bool isInteractiveInput() {
  struct stat st;
  if (::fstat(STDIN_FILENO, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

}  // namespace ostrel
