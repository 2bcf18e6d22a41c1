#pragma once

#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "crypto/age_keys.h"

namespace ostrel {

// The recipients of [encryption], read: none when the list is absent or
// empty (backups unencrypted). A key that is not an X25519 "age1…" key
// fails the whole list, naming its position (1 for the first):
// "配置错误: [encryption] recipients 的第 2 个公钥无效: <reason>". The key's
// text is never repeated (a secret key pasted by mistake stays out of logs).
Result<std::vector<AgeRecipient>> configuredRecipients(const EncryptionConfig& encryption);

// Whether `recipient` is among the configured ones (which must read).
bool isConfiguredRecipient(const EncryptionConfig& encryption, const AgeRecipient& recipient);

}  // namespace ostrel
