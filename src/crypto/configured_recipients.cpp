/*
 * Turns the configured key strings into parsed recipients in list order and stops at the first bad
 * one, discarding those already parsed.
 */
#include "crypto/configured_recipients.h"

#include <algorithm>

#include "absl/strings/str_format.h"

namespace ostrel {

Result<std::vector<AgeRecipient>> configuredRecipients(const EncryptionConfig& encryption) {
  std::vector<AgeRecipient> out;
  if (!encryption.Recipients) return out;
  for (size_t i = 0; i < encryption.Recipients->size(); ++i) {
    auto recipient = parseAgeRecipient((*encryption.Recipients)[i]);
    if (!recipient) {
      return std::unexpected(Error(absl::StrFormat("配置错误: [encryption] recipients 的第 %d 个公钥无效: %s",
                                                   i + 1, recipient.error().message())));
    }
    out.push_back(std::move(*recipient));
  }
  return out;
}

// Parses the whole list again on each call, so one bad entry gives false even for a recipient
// listed before it.
bool isConfiguredRecipient(const EncryptionConfig& encryption, const AgeRecipient& recipient) {
  auto recipients = configuredRecipients(encryption);
  return recipients && std::find(recipients->begin(), recipients->end(), recipient) != recipients->end();
}

}  // namespace ostrel
