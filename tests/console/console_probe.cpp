// A small program over the console primitives, so that tests can give them
// every kind of standard input (a terminal, a pipe, a file, the null device).
//
//   console_probe input N        N answers of getUserInput, each printed as [answer]
//   console_probe input-rest     one answer, then whatever standard input still holds
//   console_probe pause          pauseForKey, then "after"
//   console_probe error N        showErrorAndWait with N suggestions, then "after"
//   console_probe exists PATH    fileExists(PATH): "true" or "false"
//   console_probe menu           runMenuLoop over a small table, then how it ended
//                                (a hang-up is noted, as by the program)
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "console/screen.h"
#include "console/terminal.h"
#include "core/error.h"
#include "core/log.h"
#include "core/stop_signals.h"

int main(int argc, char** argv) {
  using namespace ostrel;
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string arg = argc > 2 ? argv[2] : "";
  if (mode == "input") {
    for (int i = 0, n = arg.empty() ? 1 : std::atoi(arg.c_str()); i < n; ++i) {
      std::string answer = getUserInput("请输入选项 [1-7]: ");
      writeStdout("[" + answer + "]" + (inputEnded() ? " ended" : "") + "\n");
    }
  } else if (mode == "input-rest") {
    std::string answer = getUserInput("请输入选项 [1-7]: ");
    writeStdout("[" + answer + "]\n");
    std::string rest;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0) rest.append(buf, n);
    writeStdout("rest: " + rest + "\n");
  } else if (mode == "pause") {
    pauseForKey();
    writeStdout("after\n");
  } else if (mode == "error") {
    const std::vector<std::string> all = {"1. 检查文件路径是否正确", "2. 确有编辑器权限"};
    const size_t n = static_cast<size_t>(std::atoi(arg.c_str()));
    showErrorAndWait(Error("文件不存在: config/config.toml"), "无法打开编辑器",
                     std::vector<std::string>(all.begin(), all.begin() + n));
    writeStdout("after\n");
  } else if (mode == "exists") {
    writeStdout(fileExists(arg) ? "true\n" : "false\n");
  } else if (mode == "menu") {
    // As the program does: a hang-up of the terminal is noted, not fatal.
    installStopSignalHandlers();
    const auto said = [](std::string text) { return [text] { writeStdout(text + "\n"); }; };
    const std::vector<MenuEntry> entries = {
        {"1", "第一项", said("[一]")},
        {"8", "新加的一项", said("[八]"), {"eight"}},
        {"0", "返回", nullptr},
        {"", "", said("[空]")},
    };
    const MenuEnd end = runMenuLoop([] { writeStdout("== 菜单 ==\n"); }, entries);
    writeStdout(end == MenuEnd::Left ? "left\n" : "ended\n");
  } else {
    return 2;
  }
  flushLogs();
  return 0;
}
