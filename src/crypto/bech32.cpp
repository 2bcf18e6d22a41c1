/*
 * Encodes bytes as Bech32 text and decodes it again, with the checksum that ties the HRP to the
 * data. Both directions regroup bits between 8-bit bytes and 5-bit characters and run the same
 * polymod over the expanded HRP and the groups. The decoder returns nothing on any fault, without
 * saying which.
 */
#include "crypto/bech32.h"

#include <cstdint>
#include <vector>

namespace ostrel {
namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// The checksum state has 30 bits. Each step shifts in 5 bits, and each set bit among the five
// pushed out mixes in one generator.
uint32_t polymod(const std::vector<uint8_t>& values) {
  constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    const uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// High three bits of each character, a zero, then the low five: "age" becomes 3 3 3 0 1 7 5.
std::vector<uint8_t> expandHrp(std::string_view hrp) {
  std::vector<uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

}  // namespace

std::string encodeBech32(std::string_view hrp, std::string_view data) {
  std::vector<uint8_t> groups;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : data) {
    acc = (acc << 8) | static_cast<uint8_t>(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      groups.push_back((acc >> bits) & 31);
    }
  }
  // The last group is filled with zero bits: 32 bytes are 256 bits, which make 51 groups and one
  // bit over, so 52 characters.
  if (bits > 0) groups.push_back((acc << (5 - bits)) & 31);

  std::vector<uint8_t> values = expandHrp(hrp);
  values.insert(values.end(), groups.begin(), groups.end());
  // Six zeros hold the checksum's place. Flipping the lowest bit of the result makes the finished
  // text give 1, the value decodeBech32 tests for.
  values.insert(values.end(), 6, 0);
  const uint32_t mod = polymod(values) ^ 1;

  std::string out(hrp);
  out += '1';
  for (uint8_t g : groups) out += kCharset[g];
  for (int i = 0; i < 6; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

std::optional<Bech32Text> decodeBech32(std::string_view text) {
  bool lower = false, upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return std::nullopt;
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (lower && upper) return std::nullopt;
  // The last "1" is the separator: the charset has none, but an HRP may. At least six characters
  // must follow it for the checksum, which keeps the resize below from wrapping.
  const size_t sep = text.rfind('1');
  if (sep == std::string_view::npos || sep == 0 || text.size() - sep - 1 < 6) return std::nullopt;

  std::string hrp;
  // Lowered before the checksum is verified, so upper-case text passes against a checksum made
  // over the lower-case HRP.
  for (char c : text.substr(0, sep)) hrp += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::vector<uint8_t> groups;
  for (char c : text.substr(sep + 1)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const size_t v = kCharset.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    groups.push_back(static_cast<uint8_t>(v));
  }
  std::vector<uint8_t> values = expandHrp(hrp);
  values.insert(values.end(), groups.begin(), groups.end());
  if (polymod(values) != 1) return std::nullopt;
  groups.resize(groups.size() - 6);

  Bech32Text out{std::move(hrp), {}};
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t g : groups) {
    acc = (acc << 5) | g;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.data += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // At most four bits of padding, all zero.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace ostrel
