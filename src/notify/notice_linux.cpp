/*
 * Looks the program up on each call, so postNotice skips quietly without it.
 */
#include "notify/notice.h"
#include "service/process.h"

namespace ostrel {

std::vector<std::string> noticeCommand(std::string_view message) {
  if (lookPath("notify-send").empty()) return {};
  return notifySendArgs(message);
}

}  // namespace ostrel
