#pragma once

#include <optional>
#include <string>
#include <string_view>

// Paths taken apart and put together as text, without looking at the disk.
namespace ostrel {

// Joins two path pieces with one "/" and cleans the result lexically.
std::string joinPath(std::string_view a, std::string_view b);

// Lexical clean-up as POSIX path semantics allow without looking at the disk:
// repeated "/" collapsed, "." elements dropped, ".." elements resolved against
// their parent where there is one. An empty path becomes ".".
std::string cleanPath(std::string_view path);
// Whether cleanPath gives `path` back unchanged.
bool isCleanPath(std::string_view path);

// The last element of a path ("tmp/a.tar.zst" -> "a.tar.zst").
std::string baseName(std::string_view path);

// `path` relative to `base`, both cleaned lexically; "." for the base itself.
// Nothing when `path` does not lie below `base`.
std::optional<std::string> relativePath(std::string_view base, std::string_view path);

// The directory that holds `path`, lexically ("." for a bare name).
std::string parentDir(std::string_view path);

}  // namespace ostrel
