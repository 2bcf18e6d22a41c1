/*
 * Gives no hint for any error, so callers need no platform check.
 */
#include "notify/privacy_hint.h"

namespace ostrel {

std::optional<std::string> privacyDenialHintHere(const Error&) { return std::nullopt; }

}  // namespace ostrel
