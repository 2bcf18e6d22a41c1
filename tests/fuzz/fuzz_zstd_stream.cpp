// A backup's compressed stream as a whole restore and a verify decode it
// from the bucket: one Zstandard frame, or a seekable archive's data frames
// and its trailer. The decoder either fails with "解压备份失败: " or ends; at
// the end it holds an index whose tar length is what it decoded, a fault of
// the trailer, or neither (one frame) — never both.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "restore/byte_pipe.h"
#include "restore/zstd_pipe_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ostrel::fuzz::check;
  // Pieces of uneven sizes, so that frames and the trailer straddle them.
  ostrel::BytePipe pipe(size + 1);
  const char* bytes = reinterpret_cast<const char*>(data);
  for (size_t at = 0, n = 1; at < size; at += n, n = n * 3 % 4093 + 1) {
    pipe.push(std::string(bytes + at, std::min(n, size - at)));
  }
  pipe.close();
  auto reader = ostrel::ZstdPipeReader::create(pipe);
  check(reader.has_value(), "a decoder");
  int64_t decoded = 0;
  for (;;) {
    auto piece = (*reader)->next();
    if (!piece) {
      check(piece.error().message().starts_with("解压备份失败: "), "decode error text",
            piece.error().message());
      check(!(*reader)->downloadFailed(), "no download to fail");
      return 0;
    }
    if (piece->empty()) break;
    decoded += static_cast<int64_t>(piece->size());
  }
  auto index = (*reader)->takeIndex();
  auto fault = (*reader)->takeTrailerFault();
  check(!(index && fault), "an index or a fault, not both");
  if (index) check(index->tarBytes == decoded, "the index's tar length is what was decoded");
  return 0;
}
