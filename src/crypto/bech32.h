#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// A Bech32 string (BIP 173, without its length limit): the human-readable
// part and the data it carries, as bytes.
struct Bech32Text {
  std::string hrp;   // lower case
  std::string data;  // the 5-bit groups regrouped into bytes
};

// Lower-case Bech32 of `data` under `hrp` (given in lower case).
std::string encodeBech32(std::string_view hrp, std::string_view data);

// Reads a Bech32 string, all lower case or all upper case, whose checksum
// holds and whose data regroups into whole bytes (padding bits zero).
std::optional<Bech32Text> decodeBech32(std::string_view text);

}  // namespace ostrel
