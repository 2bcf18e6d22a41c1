#pragma once

// The small JSON the run records need: one object of strings, whole numbers,
// booleans, nulls and arrays of flat objects of strings, written and read
// back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace ostrel {

// One object of an array: its string fields in order.
using JsonRow = std::vector<std::pair<std::string, std::string>>;
using JsonRows = std::vector<JsonRow>;

// One value of the object. std::monostate is null.
using JsonValue = std::variant<std::monostate, bool, int64_t, std::string, JsonRows>;
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

// Builds `{"key": value, ...}` in the order the fields are added, one field
// per line.
class JsonWriter {
 public:
  JsonWriter& field(std::string_view key, const JsonValue& value);
  JsonWriter& text(std::string_view key, const std::optional<std::string>& value);
  JsonWriter& number(std::string_view key, const std::optional<int64_t>& value);
  // An array of objects, "[]" when empty.
  JsonWriter& rows(std::string_view key, const JsonRows& value);
  // A value that is already JSON text (a nested object).
  JsonWriter& raw(std::string_view key, std::string_view json);
  std::string str() const;

 private:
  std::string body_;
};

// A JSON string literal for `text`, quotes included. Bytes that are not
// valid UTF-8 become U+FFFD, so the result is always valid JSON.
std::string jsonQuote(std::string_view text);

// Reads one object. Nested objects other than those of an array, arrays of
// anything but flat objects of strings, numbers with a fraction or exponent,
// duplicate keys, text after the object and more than kMaxJsonBytes are
// refused with an error value.
inline constexpr size_t kMaxJsonBytes = 1 << 20;
Result<JsonObject> parseJsonObject(std::string_view text);

}  // namespace ostrel
