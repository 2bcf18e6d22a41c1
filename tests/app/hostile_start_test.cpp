// The real binary started as a careless or hostile environment starts it:
// standard descriptors closed, a configuration nested absurdly deep, a
// source directory that holds the working directory.
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "gtest/gtest.h"
#include "support/cos_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using testing::CosServer;
using testing::ostrelBinary;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::readTextFile;
using testing::runProcess;
using testing::TempDir;
using testing::writeTextFile;

// Runs the binary through the shell with `redirections` applied to it
// (">&-" closes its standard output) and a pipe as standard input unless the
// redirections close it.
ProcessResult runRedirected(const std::string& redirections, ProcessOptions po) {
  po.stdinText = "";
  return runProcess({"/bin/sh", "-c", "exec \"$0\" " + redirections, ostrelBinary()}, po);
}

std::string dayLog(const std::string& dir) {
  return runProcess({"/bin/sh", "-c", "cat logs/backup-*.log 2>/dev/null"}, {.cwd = dir}).out;
}

std::vector<std::string> storedArchives(const CosServer& cos) {
  std::vector<std::string> out;
  for (const auto& k : cos.keys()) {
    if (k.ends_with(".tar.zst")) out.push_back(k);
  }
  return out;
}

const char* const kClosings[] = {">&-", "2>&-", ">&- 2>&-", "<&- >&- 2>&-"};

TEST(ClosedDescriptors, FirstStartWritesTheDefaultConfigurationUntouched) {
  for (const char* closing : kClosings) {
    SCOPED_TRACE(closing);
    TempDir work;
    ProcessResult r = runRedirected(closing, {.cwd = work.path(), .timeoutSeconds = 60});
    EXPECT_EQ(readTextFile(work / "config/config.toml"), defaultConfigText()) << r.out << r.err;
    // The log lines went to the day's file, not into some other file.
    EXPECT_NE(dayLog(work.path()).find("[init] 已生成默认配置文件 config/config.toml"),
              std::string::npos);
  }
}

TEST(ClosedDescriptors, StoredArchivePassesZstdCheck) {
  CosServer cos;
  ASSERT_TRUE(cos.ok());
  TempDir source;
  writeTextFile(source / "a.txt", std::string(100000, 'a'));
  for (size_t i = 0; i < std::size(kClosings); ++i) {
    const char* closing = kClosings[i];
    SCOPED_TRACE(closing);
    TempDir work;
    ASSERT_EQ(::mkdir((work / "config").c_str(), 0755), 0);
    Config cfg = cos.config();
    cfg.Cos.Prefix = "run" + std::to_string(i) + "/";
    cfg.Backup.DataDir = source.path();
    ASSERT_TRUE(saveConfig(work / "config/config.toml", cfg));
    ProcessOptions po{.cwd = work.path(), .timeoutSeconds = 90};
    cos.applyTo(po);
    ProcessResult r = runRedirected(closing, po);
    EXPECT_EQ(r.status, 0) << dayLog(work.path());
    // A closed standard input is no terminal: the one-shot backup ran.
    EXPECT_NE(dayLog(work.path()).find("[done] 备份流程完成"), std::string::npos);
  }
  auto keys = storedArchives(cos);
  ASSERT_EQ(keys.size(), std::size(kClosings));
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    TempDir check;
    writeTextFile(check / "backup.tar.zst", *cos.readObject(key));
    EXPECT_EQ(runProcess({"/usr/bin/zstd", "-tq", check / "backup.tar.zst"}).status, 0);
  }
}

// A configuration nested 31,000 levels deep: an error line and status 1, not
// a crash without a word.
TEST(DeepConfiguration, IsRefusedWithTheParseError) {
  std::string header = "[a";
  for (int i = 0; i < 31000; ++i) header += ".a";
  header += "]\n";
  TempDir work;
  ASSERT_EQ(::mkdir((work / "config").c_str(), 0755), 0);
  writeTextFile(work / "config/config.toml", header, 0600);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--daemon"}}) {
    SCOPED_TRACE(args.empty() ? "one-shot" : "daemon");
    ProcessResult r = testing::runOstrel(args, {.cwd = work.path(), .stdinText = ""});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("] [error] 加载配置失败: 解析配置文件失败: toml: line 1: keys and tables "
                         "nested deeper than 64 levels\n"),
              std::string::npos)
        << r.out;
  }
}

// The working directory inside the source: the run's own tmp/, with the
// archive being written, is left out without a warning; the rest is kept.
TEST(SourceHoldsTheWorkingDirectory, OwnTempDirIsPassedOver) {
  CosServer cos;
  ASSERT_TRUE(cos.ok());
  TempDir source;
  writeTextFile(source / "a.txt", "hello\n");
  const std::string work = source / "work";
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((work + "/config").c_str(), 0755), 0);
  const struct {
    const char* name;
    std::string dataDir;
  } cases[] = {{"dot", "."}, {"parent", ".."}, {"absolute parent", source.path()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = cos.config();
    cfg.Cos.Prefix = std::string("run-") + c.name + "/";
    cfg.Backup.DataDir = c.dataDir;
    ASSERT_TRUE(saveConfig(work + "/config/config.toml", cfg));
    ProcessOptions po{.cwd = work, .stdinText = "", .timeoutSeconds = 90};
    cos.applyTo(po);
    ProcessResult r = testing::runOstrel({}, po);
    ASSERT_EQ(r.status, 0) << r.out;
    // No warning about the archive being written (other warnings, such as
    // a log file growing while it is copied, may come).
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("] [warn] ") != std::string::npos) {
        EXPECT_EQ(line.find("tmp"), std::string::npos) << line;
      }
    }

    std::vector<std::string> keys;
    for (const auto& k : cos.keys()) {
      if (k.starts_with(cfg.Cos.Prefix) && k.ends_with(".tar.zst")) keys.push_back(k);
    }
    ASSERT_EQ(keys.size(), 1u);
    TempDir check;
    writeTextFile(check / "backup.tar.zst", *cos.readObject(keys[0]));
    ProcessResult list = runProcess({"/bin/tar", "--zstd", "-tf", check / "backup.tar.zst"});
    ASSERT_EQ(list.status, 0) << list.err;
    const std::string tmpEntry = c.dataDir == "." ? "tmp/" : "work/tmp/";
    const std::string configEntry =
        c.dataDir == "." ? "config/config.toml" : "work/config/config.toml";
    EXPECT_EQ(("\n" + list.out).find("\n" + tmpEntry), std::string::npos) << list.out;
    EXPECT_NE(("\n" + list.out).find("\n" + configEntry + "\n"), std::string::npos) << list.out;
  }
}

}  // namespace
}  // namespace ostrel
