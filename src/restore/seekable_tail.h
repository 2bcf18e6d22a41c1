#pragma once

#include <optional>

#include "core/error.h"
#include "engine/seekable_format.h"
#include "restore/object_plaintext.h"

namespace ostrel {

// A seekable backup's map, read from the end of its plaintext: the data
// frames (where each starts in the object and in the tar stream) and the
// index of its entries, checked against each other.
struct SeekableLayout {
  SeekTable table;
  ArchiveIndex index;
  std::vector<int64_t> compressedStarts;    // frame count + 1 values
  std::vector<int64_t> decompressedStarts;  // frame count + 1 values
};

// What the end of a backup holds.
struct SeekableTail {
  std::optional<SeekableLayout> layout;  // a seekable backup whose end could be read
  std::optional<Error> damaged;  // the seekable footer is there, but its end cannot be read
  // Neither: a backup in one frame, without the footer's magic number.
};

// Reads the end of `object` with one request big enough for the footer, the
// seek table and usually the index (a second one when they are larger).
// A failed download is an error; bytes that are not a seekable layout come
// back as `damaged`.
Result<SeekableTail> readSeekableTail(ObjectPlaintext& object);

// The checks of readSeekableTail on the plaintext's last `tail` bytes, for
// a layout whose frames all lie inside them (the fuzz target's way in).
Result<SeekableLayout> decodeSeekableTail(std::span<const char> tail, int64_t plaintextSize);

}  // namespace ostrel
