// Runs one log-menu read on a file, for bench/logs/run.sh:
//   log_bench tail FILE LINES      the file view's last LINES lines (printed)
//   log_bench search FILE KEYWORD  the search of one file (hits printed)
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "console/log_screens.h"
#include "core/log.h"
#include "logview/log_search.h"

int main(int argc, char** argv) {
  for (const char* name : {"C.UTF-8", "UTF-8", "en_US.UTF-8"}) {
    if (std::setlocale(LC_CTYPE, name) != nullptr) break;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: log_bench tail FILE LINES | search FILE KEYWORD\n");
    return 2;
  }
  const std::string mode = argv[1], file = argv[2];
  if (mode == "tail") {
    auto shown = ostrel::displayTailLog(file, std::atoll(argv[3]));
    if (!shown) {
      std::fprintf(stderr, "%s\n", shown.error().message().c_str());
      return 1;
    }
    return 0;
  }
  ostrel::SearchResult r = ostrel::searchInLogFile(file, argv[3]);
  if (r.error) {
    std::fprintf(stderr, "%s\n", r.error->message().c_str());
    return 1;
  }
  std::string out;
  for (const auto& hit : r.hits) out += "  [" + hit.Time + "] " + hit.Content + "\n";
  out += std::to_string(r.hits.size()) + " hits\n";
  ostrel::writeStdout(out);
  return 0;
}
