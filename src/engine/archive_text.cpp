/*
 * Formats two sizes as a percentage line.
 */
#include "engine/archive_text.h"

#include "absl/strings/str_format.h"

namespace ostrel {

std::string compressionRatioText(int64_t originalSize, int64_t compressedSize) {
  // Casting before dividing keeps the fraction: 1 of 3 bytes gives 33.33, not 0.
  double ratio = static_cast<double>(compressedSize) / static_cast<double>(originalSize) * 100;
  return absl::StrFormat("压缩率: %.2f%%", ratio);
}

}  // namespace ostrel
