#pragma once

// What is wrong with the [notify] values, in the words of the configuration
// check; the dashboard shows the first of them.

#include <optional>
#include <string>

#include "core/config.h"
#include "core/error.h"

namespace ostrel {

inline constexpr const char* kAlertAgeProblemText = "告警时间配置无效，应为 0 或正整数小时";

// "健康检查地址格式无效: <why>"; the reason never holds the URL's path.
std::string webhookProblemText(const Error& error);

// The first problem of the values; none when they are usable.
std::optional<std::string> notifySettingsProblem(const NotifyConfig& notify);

}  // namespace ostrel
