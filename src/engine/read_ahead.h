#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"
#include "engine/tar_entry.h"
#include "engine/walk.h"

namespace ostrel {

// How far the readers may run ahead of the tar writer. Memory held for
// content read ahead stays within windowBytes: each file is counted at
// fileBound from the moment a reader takes it until its real size is known.
// The window is small because it counts in the backup's memory budget
// beside the compression workers (compression_plan.h), and each reader's
// heap keeps some freed memory beside it (measured on the 1 GB benchmark
// set: a 16 MiB window with 1 MiB files cost 25-32 MiB of peak memory); the
// many small files reading ahead is for fit in it easily.
struct ReadAheadLimits {
  int readers = 8;                // reader threads; 1 or fewer: the writer reads alone
  int64_t windowBytes = 8 << 20;  // content read but not yet written
  int windowEntries = 256;        // entries taken by readers ahead of the writer
  int64_t fileBound = 256 << 10;  // larger files are streamed by the writer
};

// Called for every entry in walk order, on the thread that called
// walkTreeReadingAhead, as a WalkFn is: false ends the walk early.
// `content` is the regular file's content when it was read ahead.
using ReadAheadFn = std::function<bool(const std::string& path, const DirEntry* d, const Error* err,
                                       const FileContent* content)>;

// Walks `root` as walkTree does, in a thread of its own, while reader
// threads take the next entries of the walk order: each reads the entry's
// metadata (DirEntry::info) and, for a regular file no larger than
// fileBound, its whole content (readFileContent); a larger file only gets a
// hint to the system that its start will be read soon. `fn` sees the entries
// strictly in walk order and nothing of their order of reading: an entry
// the readers have not taken when its turn comes is handed on as it is.
// Every thread has ended when this returns.
// `passOver` (when given) leaves entries out of the walk as walkTree's does.
void walkTreeReadingAhead(const std::string& root, const ReadAheadLimits& limits,
                          const ReadAheadFn& fn, const PassOverFn& passOver = nullptr);

}  // namespace ostrel
