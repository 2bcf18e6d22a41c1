// Logs <lines> lines from each of <threads> threads, then ends the process
// through exitIfError, as a failed run would.
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "console/program_exit.h"

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  const int lines = argc > 2 ? std::atoi(argv[2]) : 1;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, lines] {
      for (int i = 0; i < lines; ++i) {
        ostrel::printLog("info", "thread " + std::to_string(t) + " line " + std::to_string(i) +
                                     " " + std::string(100, 'x'));
      }
    });
  }
  for (auto& w : workers) w.join();
  ostrel::exitIfError(std::optional<ostrel::Error>(ostrel::Error("boom")), "最后一步失败");
  return 0;
}
