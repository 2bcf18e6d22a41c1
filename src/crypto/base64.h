#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// Standard base64 (RFC 4648 section 4) without "=" padding, as the age
// format writes it.
std::string encodeBase64NoPad(std::string_view bytes);

// The bytes of canonical unpadded base64: nothing when a character is not of
// the alphabet, a "=" appears, the length cannot be one of an encoding, or
// the unused bits of the last character are not zero.
std::optional<std::string> decodeBase64NoPad(std::string_view text);

}  // namespace ostrel
