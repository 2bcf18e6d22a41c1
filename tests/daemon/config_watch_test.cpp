#include "daemon/config_watch.h"

#include <fcntl.h>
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

const char* kConfig = "[backup.schedule]\nenabled = true\nhour = 2\nminute = 0\n";

// File systems keep times in ticks of a few milliseconds; step past one so
// that a change is visible in the status.
void nextTick() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

// Writes `text` over the file in place, without truncating it first.
void overwriteInPlace(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Each case starts from a file holding kConfig (or the state `setUp`
// leaves), reads the state, makes one change and judges the state after it.
TEST(IsConfigWrite, JudgesEachChangeFromTheStatesBeforeAndAfter) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> setUp;
    std::function<void(const std::string&)> change;
    bool write;
  } cases[] = {
      {"truncated to 0 bytes (the first step of a save in place)", nullptr,
       [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }, false},
      {"filled after the truncation",
       [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); },
       [](const std::string& p) { writeTextFile(p, kConfig); }, true},
      {"truncated and filled with the same text before the event", nullptr,
       [](const std::string& p) { writeTextFile(p, kConfig); }, false},
      {"touched: only the modification time moved", nullptr,
       [](const std::string& p) { ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), nullptr, 0), 0); },
       false},
      {"mode changed", nullptr,
       [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); }, false},
      {"rewritten in place with other text of the same size", nullptr,
       [](const std::string& p) {
         std::string other = kConfig;
         other[other.find("hour = 2") + 7] = '3';
         overwriteInPlace(p, other);
       },
       true},
      {"rewritten with a longer text", nullptr,
       [](const std::string& p) {
         writeTextFile(p, std::string(kConfig) + "timezone = \"UTC\"\n");
       },
       true},
      {"replaced by a new empty file", nullptr,
       [](const std::string& p) {
         writeTextFile(p + ".new", "");
         ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
       },
       false},
      {"replaced by a new file with content", nullptr,
       [](const std::string& p) {
         writeTextFile(p + ".new", kConfig);
         ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
       },
       true},
      {"created with content where there was none",
       [](const std::string& p) { ::unlink(p.c_str()); },
       [](const std::string& p) { writeTextFile(p, kConfig); }, true},
      {"created empty where there was none", [](const std::string& p) { ::unlink(p.c_str()); },
       [](const std::string& p) { writeTextFile(p, ""); }, false},
      {"removed", nullptr, [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, false},
      {"an event with nothing changed", nullptr, [](const std::string&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "config.toml";
    writeTextFile(path, kConfig);
    if (c.setUp) c.setUp(path);
    const ConfigFileState before = readConfigFileState(path);
    nextTick();
    c.change(path);
    EXPECT_EQ(isConfigWrite(before, readConfigFileState(path)), c.write);
  }
}

// A file that cannot be read is judged by its status: a change of size or
// modification time is a write (the reload then says why it failed).
TEST(IsConfigWrite, UnreadableFileIsJudgedByItsStatus) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  const std::string path = dir / "config.toml";
  writeTextFile(path, kConfig);
  ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
  const ConfigFileState before = readConfigFileState(path);
  EXPECT_TRUE(before.Exists);
  EXPECT_FALSE(before.ContentRead);
  nextTick();
  overwriteInPlace(path, std::string(kConfig) + "\n");
  EXPECT_TRUE(isConfigWrite(before, readConfigFileState(path)));
  EXPECT_FALSE(isConfigWrite(readConfigFileState(path), readConfigFileState(path)));
}

}  // namespace
}  // namespace ostrel
