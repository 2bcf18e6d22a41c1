#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"
#include "engine/exclude.h"

namespace ostrel {

struct CompressResult {
  int64_t originalSize = 0;    // bytes of regular-file content found by the size pass
  int64_t compressedSize = 0;  // bytes of the finished archive file
};

// Adds up the sizes of the regular files under `dir` (links never followed),
// passing over what `excludes` excludes. Strict: any walk or metadata error
// ends it. Logs nothing.
Result<int64_t> calculateDirSize(const std::string& dir, const ExcludeRules& excludes = {});

// Called once the size pass has found `sourceBytes` of content, before the
// archive file is created; an error ends the archiving there.
using BeforeArchiveWrite = std::function<Status(int64_t sourceBytes)>;

// Packs `srcDir` into a tar stream compressed with Zstandard at `dstFile`
// (mode 0600 whatever the umask: it holds every file of the source).
// An empty source fails with an error of kind ErrorKind::EmptySource and
// creates nothing; any failure after the file was created removes it.
// Entries that `excludes` excludes are left out of the size pass and the
// archive (an excluded directory is not entered).
Result<CompressResult> compressData(const std::string& srcDir, const std::string& dstFile,
                                    const BeforeArchiveWrite& beforeWrite = nullptr,
                                    const ExcludeRules& excludes = {});

// The same with the number of compression workers given (the benchmark
// compares memory across worker counts); the archive is the same.
Result<CompressResult> compressData(const std::string& srcDir, const std::string& dstFile,
                                    int zstdWorkers);

}  // namespace ostrel
