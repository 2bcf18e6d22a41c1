#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// A secret as the console may show it: eight asterisks and at most its last
// four characters ("********3f9a"); a secret of eight characters or fewer is
// eight asterisks alone, so that neither its end nor its length shows.
std::string maskSecret(std::string_view secret);

// The configuration text as stored, except that the value of every
// secret_key (the key name in any letter case, bare or quoted, also dotted
// as cos.secret_key or inside an inline table) is masked. The quotes and the
// rest of the line stay; where a comment follows, spaces keep it in its
// column. Any other appearance of `secretKey` (the value the file loads
// to, when it loads) is masked too, so that no way of writing it shows it.
std::string maskSecretKeyInConfigText(std::string_view text, std::string_view secretKey);

}  // namespace ostrel
