/*
 * Looks up environment variables with getenv and hands back views or pointers into the
 * environment's own storage, which a later setenv may invalidate.
 */
#include "util/environment.h"

#include <charconv>
#include <cstdlib>

namespace ostrel {

std::optional<std::string_view> environmentValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

const char* nonEmptyEnvironmentValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

std::optional<int64_t> positiveEnvironmentNumber(const char* name) {
  const std::optional<std::string_view> v = environmentValue(name);
  if (!v) return std::nullopt;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole text must be the number: "10s" stops at the "s" and gives nothing.
  if (ec != std::errc() || end != v->data() + v->size() || n <= 0) return std::nullopt;
  return n;
}

}  // namespace ostrel
