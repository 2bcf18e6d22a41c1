/*
 * Cleans, joins and splits paths purely as text. cleanPath is the base of the rest: isCleanPath is
 * the quick check that spares it the splitting and rebuilding, and joinPath, relativePath and
 * parentDir all work through cleaned text. baseName alone takes the path as written, dropping only
 * trailing slashes.
 */
#include "util/path.h"

#include <vector>

namespace ostrel {

// No empty, "." or ".." part and no trailing slash (the walk's paths, nearly
// always).
bool isCleanPath(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  size_t i = path.front() == '/' ? 1 : 0;
  // `<=` makes a trailing slash show up as a last empty part: for "a/" the second round starts at
  // i = 2 and finds nothing there.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = j + 1;
  }
  return true;
}

std::string cleanPath(std::string_view path) {
  if (isCleanPath(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the named part before it but not another "..", so "a/../../b" becomes
      // "../b". Nothing lies above the root, so "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k].data(), parts[k].size());
  }
  if (out.empty()) out = ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  // Without this, joining "" and "a" would give the rooted path "/a".
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).append(1, '/').append(b);
  if (isCleanPath(joined)) return joined;
  return cleanPath(joined);
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}


namespace {

// `path` cleaned, kept in `own` only where cleaning changes it (the walk's
// paths are clean already).
std::string_view cleanView(std::string_view path, std::string& own) {
  // The result points either into the caller's text or into `own`, so both must outlive it.
  if (isCleanPath(path)) return path;
  own = cleanPath(path);
  return own;
}

}  // namespace

std::optional<std::string> relativePath(std::string_view base, std::string_view path) {
  std::string ownBase;
  std::string ownPath;
  const std::string_view b = cleanView(base, ownBase);
  const std::string_view p = cleanView(path, ownPath);
  if (b == p) return std::string(".");
  if (b == ".") {
    if (!p.starts_with("/") && p != ".." && !p.starts_with("../")) return std::string(p);
  } else if (b == "/") {
    if (p.starts_with("/")) return std::string(p.substr(1));
  } else if (p.size() > b.size() && p.starts_with(b) && p[b.size()] == '/') {
    // The check for a slash right after the base keeps "/ab" from counting as below "/a".
    return std::string(p.substr(b.size() + 1));
  }
  return std::nullopt;
}

std::string parentDir(std::string_view path) {
  std::string p = cleanPath(path);
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace ostrel
