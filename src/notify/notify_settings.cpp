/*
 * Judges the webhook before the alarm age and stops at the first problem; an empty webhook passes
 * unchecked.
 */
#include "notify/notify_settings.h"

#include "notify/health_check.h"

namespace ostrel {

std::string webhookProblemText(const Error& error) {
  return "健康检查地址格式无效: " + error.message();
}

std::optional<std::string> notifySettingsProblem(const NotifyConfig& notify) {
  if (!notify.Webhook.empty()) {
    if (auto form = checkWebhookUrl(notify.Webhook); !form) return webhookProblemText(form.error());
  }
  // 0 passes, since it turns the alarm off.
  if (notify.AlertAfterHours < 0) return std::string(kAlertAgeProblemText);
  return std::nullopt;
}

}  // namespace ostrel
