#include "daemon/config_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "gtest/gtest.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::TempDir;
using testing::writeTextFile;

// File systems keep times in ticks of a few milliseconds; step past one so
// that a change is visible in the status.
void nextTick() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

TEST(IsConfigWrite, JudgesEachKindOfChange) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  struct Case {
    const char* name;
    std::function<void()> change;
    bool write;
  } cases[] = {
      {"written in place", [&] { writeTextFile(path, "[backup]\ndata_dir = \"x\"\n"); }, true},
      {"rewritten with the same size", [&] { writeTextFile(path, "[backup]\ndata_dir = \"y\"\n"); }, true},
      {"mode changed", [&] { ::chmod(path.c_str(), 0600); }, false},
      {"replaced by rename",
       [&] {
         writeTextFile(dir / "config.toml.new", "[backup]\n");
         ::rename((dir / "config.toml.new").c_str(), path.c_str());
       },
       true},
      {"removed", [&] { ::unlink(path.c_str()); }, false},
      {"created empty", [&] { writeTextFile(path, ""); }, false},
      {"filled after creation", [&] { writeTextFile(path, "[cos]\n"); }, true},
      {"an event with nothing visible changed", [] {}, true},
  };
  writeTextFile(path, "[backup]\n");
  ConfigFileState state = readConfigFileState(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nextTick();
    c.change();
    const ConfigFileState after = readConfigFileState(path);
    EXPECT_EQ(isConfigWrite(state, after), c.write);
    state = after;
  }
}

}  // namespace
}  // namespace ostrel
