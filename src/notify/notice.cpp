#include "notify/notice.h"

#include <cstdlib>
#include <string>

#include "core/log.h"
#include "service/process.h"
#include "util/environment.h"

namespace ostrel {
namespace {

// How long a notice's command may take. OSTREL_TEST_NOTICE_SECONDS (whole
// seconds above 0) shortens it for process tests of a hanging notifier.
absl::Duration noticeTimeout() {
  if (const auto seconds = positiveEnvironmentNumber("OSTREL_TEST_NOTICE_SECONDS")) {
    return absl::Seconds(*seconds);
  }
  return kNoticeTimeout;
}

}  // namespace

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
  // A notifier that hangs must not hold up the end of the run, nor the
  // daemon's schedule and alarm.
  options.Timeout = noticeTimeout();
  if (auto shown = runCommand(argv, options); !shown) {
    if (shown.error().is(ErrorKind::TimedOut)) {
      printLog("warn", "桌面通知超时，已停止");
    } else {
      printLog("warn", "发送桌面通知失败: " + shown.error().message());
    }
  }
}

}  // namespace ostrel
