#include "util/path.h"

#include <vector>

namespace ostrel {

namespace {

// Whether cleanPath would give `path` back unchanged: no empty, "." or ".."
// part and no trailing slash (the walk's paths, nearly always).
bool alreadyClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  size_t i = path.front() == '/' ? 1 : 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (alreadyClean(path)) return std::string(path);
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
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}


std::optional<std::string> relativePath(std::string_view base, std::string_view path) {
  std::string b = cleanPath(base);
  std::string p = cleanPath(path);
  if (b == p) return std::string(".");
  if (b == ".") {
    if (!p.starts_with("/") && p != ".." && !p.starts_with("../")) return p;
  } else {
    std::string prefix = b == "/" ? b : b + "/";
    if (p.starts_with(prefix)) return p.substr(prefix.size());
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
