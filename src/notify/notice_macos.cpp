/*
 * Needs no lookup here, so the command is never empty.
 */
#include "notify/notice.h"

namespace ostrel {

std::vector<std::string> noticeCommand(std::string_view message) {
  return osascriptNoticeArgs(message);
}

}  // namespace ostrel
