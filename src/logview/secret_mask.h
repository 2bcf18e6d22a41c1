#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// A secret as the console may show it: eight asterisks and at most its last
// four characters ("********3f9a"); a secret of eight characters or fewer is
// eight asterisks alone, so that neither its end nor its length shows.
std::string maskSecret(std::string_view secret);

// The configuration text as stored, except that the value of every
// secret_key is hidden. A key is secret_key when its last part, after the
// quotes and escapes of its spelling are undone, is "secret_key" in any
// letter case: bare or quoted, dotted as cos.secret_key, inside an inline
// table. A well-formed string value keeps its quotes and shows as
// maskSecret does, and where a comment follows, spaces keep the comment in
// its column; any other value (bare text, a number, an unclosed quote) is
// hidden to the end of its line, an unclosed multi-line string to the end of
// the text. Where a key cannot be read for certain (an unknown escape, an
// unclosed quote), whatever follows its "=" is hidden. Any other appearance
// of `secretKey` (the value the file loads to, when it loads) is masked
// too, so that no way of writing it shows it. The text shown may not be
// TOML: a key at the start of any line counts, inside an array too.
//
// The webhook is a capability too (whoever holds it can report a success):
// a `webhook` key's value is treated alike, a well-formed string showing as
// maskUrlPath does, and so is any other appearance of `webhook` (the value
// the file loads to).
std::string maskSecretKeyInConfigText(std::string_view text, std::string_view secretKey,
                                      std::string_view webhook = {});

// A URL as the view shows it: its scheme and host, "/********" for the path,
// query and fragment ("https://hc.example.com/********"), as the logs name
// only the scheme and host. A URL with nothing after its host shows whole;
// one without a scheme, or with user information, is "********" alone.
std::string maskUrlPath(std::string_view url);

}  // namespace ostrel
