/*
 * Writes and reads a small subset of JSON. On the way out, values become text through encodeValue
 * and jsonQuote, and JsonWriter collects them in one growing body that str() wraps in braces. On
 * the way in, parseJsonObject checks the size and hands the text to a Parser, which walks it once
 * from left to right and stops at the first error. Both directions go through the same UTF-8
 * length check, but the writer replaces bad bytes where the parser refuses them.
 */
#include "notify/json.h"

#include <charconv>
#include <set>

#include "absl/strings/str_format.h"
#include "util/utf8.h"

namespace ostrel {
namespace {

// An array of objects, one object per line.
std::string encodeRows(const JsonRows& rows) {
  if (rows.empty()) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    out += i == 0 ? "\n  {" : ",\n  {";
    for (size_t f = 0; f < rows[i].size(); ++f) {
      if (f > 0) out += ", ";
      out += jsonQuote(rows[i][f].first) + ": " + jsonQuote(rows[i][f].second);
    }
    out += "}";
  }
  return out + "\n]";
}

std::string encodeValue(const JsonValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return "null";
  if (const bool* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const int64_t* n = std::get_if<int64_t>(&value)) return std::to_string(*n);
  if (const JsonRows* rows = std::get_if<JsonRows>(&value)) return encodeRows(*rows);
  // The string is the one alternative left. A new type in JsonValue needs its own branch above, or
  // std::get throws here.
  return jsonQuote(std::get<std::string>(value));
}

// Recursive descent over a view, so the text must outlive the parser. i_ is the next unread byte
// and never passes s_.size(), which keeps substr(i_) and the subtraction in hex4 valid. Rows hold
// only strings, so nesting has a fixed depth and input cannot exhaust the stack.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<JsonObject> object() {
    JsonObject out;
    space();
    if (!take('{')) return fail("需要 {");
    space();
    if (take('}')) return end(std::move(out));
    for (;;) {
      space();
      std::string key = OSTREL_TRY(string());
      space();
      if (!take(':')) return fail("需要 :");
      space();
      JsonValue value = OSTREL_TRY(this->value());
      if (!out.emplace(std::move(key), std::move(value)).second) return fail("重复的键");
      space();
      // After a comma the loop demands another key, so a trailing comma as in {"a": 1,} fails in
      // string().
      if (take(',')) continue;
      if (take('}')) return end(std::move(out));
      return fail("需要 , 或 }");
    }
  }

 private:
  Result<JsonObject> end(JsonObject out) {
    space();
    if (i_ != s_.size()) return fail("对象之后还有内容");
    return out;
  }

  // The position is the zero-based byte offset of the cursor when the error is noticed, which may
  // lie just past the offending text.
  std::unexpected<Error> fail(std::string_view what) const {
    return std::unexpected(Error(absl::StrFormat("JSON 格式错误 (位置 %d): %s", i_, what)));
  }

  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool takeWord(std::string_view word) {
    if (s_.substr(i_).starts_with(word)) {
      i_ += word.size();
      return true;
    }
    return false;
  }
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) {
      ++i_;
    }
  }

  Result<JsonValue> value() {
    if (i_ >= s_.size()) return fail("缺少值");
    const char c = s_[i_];
    if (c == '"') return JsonValue(OSTREL_TRY(string()));
    // Nothing checks what follows the word: "nullx" is taken as null, and the caller then fails on
    // the x where it needs a comma or bracket.
    if (takeWord("null")) return JsonValue();
    if (takeWord("true")) return JsonValue(true);
    if (takeWord("false")) return JsonValue(false);
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (c == '[') return rows();
    return fail("不支持的值");
  }

  // An array whose elements are flat objects of strings.
  Result<JsonValue> rows() {
    JsonRows out;
    take('[');
    space();
    if (take(']')) return JsonValue(std::move(out));
    for (;;) {
      space();
      out.push_back(OSTREL_TRY(row()));
      space();
      if (take(',')) continue;
      if (take(']')) return JsonValue(std::move(out));
      return fail("需要 , 或 ]");
    }
  }

  Result<JsonRow> row() {
    JsonRow out;
    // A row is a vector, kept in file order, and would accept a repeated key, so names are tracked
    // separately.
    std::set<std::string, std::less<>> keys;
    if (!take('{')) return fail("数组元素应为对象");
    space();
    if (take('}')) return out;
    for (;;) {
      space();
      std::string key = OSTREL_TRY(string());
      if (!keys.insert(key).second) return fail("重复的键");
      space();
      if (!take(':')) return fail("需要 :");
      space();
      if (i_ >= s_.size() || s_[i_] != '"') return fail("数组中对象的值应为字符串");
      std::string value = OSTREL_TRY(string());
      out.emplace_back(std::move(key), std::move(value));
      space();
      if (take(',')) continue;
      if (take('}')) return out;
      return fail("需要 , 或 }");
    }
  }

  Result<JsonValue> number() {
    const size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return fail("数字格式错误");
    // A leading zero is refused: "07" fails, while "0" and "-0" both give 0.
    if (s_[i_] == '0' && i_ + 1 < s_.size() && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') {
      return fail("数字格式错误");
    }
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    int64_t n = 0;
    const auto [ptr, ec] = std::from_chars(s_.data() + start, s_.data() + i_, n);
    // The digits were checked above, so this catches values outside int64_t, such as
    // 9223372036854775808. A fraction or exponent is not consumed: for "1.5" this returns 1 and
    // the caller fails on the dot.
    if (ec != std::errc() || ptr != s_.data() + i_) return fail("数字超出范围");
    return JsonValue(n);
  }

  Result<uint32_t> hex4() {
    if (s_.size() - i_ < 4) return fail("\\u 转义不完整");
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return fail("\\u 转义格式错误");
      }
    }
    return v;
  }

  Result<std::string> string() {
    if (!take('"')) return fail("需要字符串");
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) return fail("字符串未结束");
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) return fail("字符串中有控制字符");
      if (c != '\\') {
        // A multi-byte character is checked and copied whole; zero marks an invalid sequence.
        const size_t n = utf8SequenceLength(s_, i_);
        if (n == 0) return fail("无效的 UTF-8");
        out.append(s_.substr(i_, n));
        i_ += n;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return fail("转义不完整");
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = OSTREL_TRY(hex4());
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!takeWord("\\u")) return fail("代理对不完整");
            const uint32_t low = OSTREL_TRY(hex4());
            if (low < 0xDC00 || low > 0xDFFF) return fail("代理对格式错误");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("代理对格式错误");
          }
          appendUtf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return fail("未知的转义");
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::string jsonQuote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += absl::StrFormat("\\u%04x", c);
      ++i;
      continue;
    }
    const size_t n = utf8SequenceLength(text, i);
    if (n == 0) {
      // Only one byte is replaced before trying again at the next, so valid text after a bad byte
      // survives.
      out += "\\ufffd";
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  out += '"';
  return out;
}

JsonWriter& JsonWriter::field(std::string_view key, const JsonValue& value) {
  return raw(key, encodeValue(value));
}

// An absent value is written as null; the key still appears.
JsonWriter& JsonWriter::text(std::string_view key, const std::optional<std::string>& value) {
  return value ? field(key, JsonValue(*value)) : field(key, JsonValue());
}

JsonWriter& JsonWriter::number(std::string_view key, const std::optional<int64_t>& value) {
  return value ? field(key, JsonValue(*value)) : field(key, JsonValue());
}

JsonWriter& JsonWriter::rows(std::string_view key, const JsonRows& value) {
  return field(key, JsonValue(value));
}

JsonWriter& JsonWriter::raw(std::string_view key, std::string_view json) {
  // An empty body_ marks the first field, which gets no comma before it.
  body_ += body_.empty() ? "\n  " : ",\n  ";
  body_ += jsonQuote(key);
  body_ += ": ";
  // A nested object's own lines move in one step.
  for (char c : json) {
    // Indenting after each newline cannot alter a string, because JSON strings hold newlines only
    // in escaped form. Rows encoded with a two-space indent end up at four, with the closing
    // bracket at two.
    body_ += c;
    if (c == '\n') body_ += "  ";
  }
  return *this;
}

std::string JsonWriter::str() const { return "{" + body_ + (body_.empty() ? "}" : "\n}"); }

Result<JsonObject> parseJsonObject(std::string_view text) {
  // Checked before parsing, so an oversized text costs no parsing work; exactly kMaxJsonBytes is
  // still accepted.
  if (text.size() > kMaxJsonBytes) return std::unexpected(Error("JSON 文件过大"));
  return Parser(text).object();
}

}  // namespace ostrel
