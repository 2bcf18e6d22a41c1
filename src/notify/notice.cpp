#include "notify/notice.h"

#include "core/log.h"
#include "service/process.h"

namespace ostrel {

std::vector<std::string> osascriptNoticeArgs(std::string_view message) {
  // The script is fixed text; the message reaches it as item 1 of argv, so
  // nothing in it is read as AppleScript. Our messages begin with text of
  // our own, never with "-", so osascript does not take one for an option.
  return {"osascript",
          "-e", "on run argv",
          "-e", "display notification (item 1 of argv) with title \"Ostrel\"",
          "-e", "end run",
          std::string(message)};
}

std::vector<std::string> notifySendArgs(std::string_view message) {
  return {"notify-send", "--app-name=Ostrel", "--", "Ostrel", std::string(message)};
}

void postNotice(const NotifyConfig& notify, std::string_view message) {
  if (!desktopNoticesOn(notify)) return;
  const std::vector<std::string> argv = noticeCommand(message);
  if (argv.empty()) return;
  CommandOptions options;
  options.Stdout = ChildOutput::Discard;
  options.Stderr = ChildOutput::Discard;
  if (auto shown = runCommand(argv, options); !shown) {
    printLog("warn", "发送桌面通知失败: " + shown.error().message());
  }
}

}  // namespace ostrel
