#pragma once

// Desktop notices of failures: Notification Center on macOS (osascript),
// notify-send elsewhere when it is installed. The message is always a
// separate argument of the command, never part of a script or a shell line.

#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "core/config.h"

namespace ostrel {

// osascript running a fixed AppleScript that shows its first argument
// (`message`) under the title "Ostrel". The message is the last argument.
std::vector<std::string> osascriptNoticeArgs(std::string_view message);

// notify-send with the title "Ostrel" and `message` after "--".
std::vector<std::string> notifySendArgs(std::string_view message);

// The command that shows `message` on this machine; empty when there is
// none (macOS: osascript; elsewhere notify-send, when it is on the PATH).
std::vector<std::string> noticeCommand(std::string_view message);

// How long the command that shows a notice may take before it is ended.
inline constexpr absl::Duration kNoticeTimeout = absl::Seconds(10);

// Shows `message` when the settings ask for desktop notices and the machine
// has a way to. A notice that could not be shown is one warn line; one whose
// command still runs after kNoticeTimeout is ended, with the warn line
// "桌面通知超时，已停止".
void postNotice(const NotifyConfig& notify, std::string_view message);

}  // namespace ostrel
