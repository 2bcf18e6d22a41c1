/*
 * Reads the log files back from disk on each call, after a flush, and joins their lines in order
 * of file name; a missing logs/ gives an empty list.
 */
#include "logged_lines.h"

#include <dirent.h>

#include <algorithm>
#include <sstream>

#include "core/fs.h"
#include "core/log.h"

namespace ostrel::testing {

std::vector<std::string> loggedLines() {
  flushLogs();
  std::vector<std::string> names;
  if (DIR* dir = ::opendir("logs")) {
    while (dirent* e = ::readdir(dir)) {
      std::string n = e->d_name;
      if (n.starts_with("backup-") && n.ends_with(".log")) names.push_back(n);
    }
    ::closedir(dir);
  }
  // readdir returns names in no set order, so without sorting the lines of several files could
  // come out shuffled.
  std::sort(names.begin(), names.end());
  std::vector<std::string> lines;
  for (const auto& n : names) {
    auto text = readFile("logs/" + n);
    if (!text) continue;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      // "[YYYY-MM-DD HH:MM:SS] " is 22 bytes.
      lines.push_back(line.size() > 22 ? line.substr(22) : line);
    }
  }
  return lines;
}

int countLogged(const std::string& line) {
  auto lines = loggedLines();
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

}  // namespace ostrel::testing
