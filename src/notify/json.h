#pragma once

// The small JSON the run records need: one flat object of strings, whole
// numbers, booleans and nulls, written and read back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace ostrel {

// One value of a flat object. std::monostate is null.
using JsonValue = std::variant<std::monostate, bool, int64_t, std::string>;
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

// Builds `{"key": value, ...}` in the order the fields are added, one field
// per line.
class JsonWriter {
 public:
  JsonWriter& field(std::string_view key, const JsonValue& value);
  JsonWriter& text(std::string_view key, const std::optional<std::string>& value);
  JsonWriter& number(std::string_view key, const std::optional<int64_t>& value);
  // A value that is already JSON text (a nested object).
  JsonWriter& raw(std::string_view key, std::string_view json);
  std::string str() const;

 private:
  std::string body_;
};

// A JSON string literal for `text`, quotes included. Bytes that are not
// valid UTF-8 become U+FFFD, so the result is always valid JSON.
std::string jsonQuote(std::string_view text);

// Reads one flat object. Nested objects and arrays, numbers with a fraction
// or exponent, duplicate keys, text after the object and more than
// kMaxJsonBytes are refused with an error value.
inline constexpr size_t kMaxJsonBytes = 1 << 20;
Result<JsonObject> parseJsonObject(std::string_view text);

}  // namespace ostrel
