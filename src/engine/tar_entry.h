#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "engine/tar_writer.h"
#include "engine/walk.h"

namespace ostrel {

// Writes the entry for one walked path (`path` under `root`, `d` its walk
// entry) into the archive. The source directory itself writes nothing.
// Symbolic links that are not safe to store (unreadable, "..", absolute, a
// missing target) are left out with a warning and no error; every error
// returned means the path was not archived whole and counts as skipped.
Status addTarEntry(TarWriter& tw, const std::string& root, const std::string& path,
                   const DirEntry& d);

// Writes a regular file's entry: `rel` as its name, ids 0 without names,
// permission bits only, and the size from `st` (the metadata read before the
// file is opened). Content that ends early is completed with zero bytes and
// content beyond that size is left out; both return an error.
Status addRegularFile(TarWriter& tw, const std::string& rel, const std::string& path,
                      const struct stat& st);

// `path` relative to `base`, both cleaned lexically; "." for the base itself.
// Fails when `path` does not lie below `base`.
Result<std::string> relativePath(std::string_view base, std::string_view path);

// The directory that holds `path`, lexically ("." for a bare name).
std::string parentDir(std::string_view path);

// The text of a symbolic link.
Result<std::string> readLinkText(const std::string& path);

}  // namespace ostrel
