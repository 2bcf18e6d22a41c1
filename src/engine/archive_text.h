#pragma once

#include <cstdint>
#include <string>

namespace ostrel {

// "压缩率: 37.50%": the archive's size as a share of the source's content.
std::string compressionRatioText(int64_t originalSize, int64_t compressedSize);

}  // namespace ostrel
