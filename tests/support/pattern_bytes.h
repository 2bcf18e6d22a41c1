#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel::testing {

// Bytes that differ from block to block, so a misplaced or repeated block
// shows when stored content is compared.
inline std::string patternBytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace ostrel::testing
