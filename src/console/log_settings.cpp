#include "console/log_screens.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "core/log.h"
#include "logview/log_files.h"

namespace ostrel {

// Display text only: nothing here is read from or written to a setting.
void logSettings() {
  showScreenTitle("⚙️  日志设置");
  printLine("当前日志配置:");
  writeStdout("  📁 日志目录: " + std::string(kLogsDir) + "\n");
  writeStdout("  📄 日志格式: 文本格式\n");
  writeStdout("  🔄 日志轮转: 按文件大小\n");
  writeStdout("  🗑️  默认保留: 30天\n");
  printLine("\n注意: 日志设置目前需要手动编辑配置文件");
  printLine("计划中的功能:");
  printLine("  - 日志级别设置");
  printLine("  - 自动日志轮转");
  printLine("  - 日志压缩存档");
  printLine("  - 远程日志推送");
  pauseForKey();
}

}  // namespace ostrel
