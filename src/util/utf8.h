#pragma once

// UTF-8 sequences one at a time, for the screens, files and parsers that
// take text apart code point by code point.

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel {

// The code point of the well-formed UTF-8 sequence of two or more bytes at
// text[i] and its length, or length 0 when the bytes there are not one (an
// ASCII byte included). Overlong forms, surrogates and code points above
// U+10FFFF are not well-formed.
size_t decodeUtf8(std::string_view text, size_t i, char32_t& cp);

// Whether `c` continues a UTF-8 sequence (10xxxxxx) rather than starting one.
constexpr bool isUtf8Continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at text[i] (1 for an ASCII
// byte), or 0 when the bytes there are not one.
size_t utf8SequenceLength(std::string_view text, size_t i);

// Whether the whole of `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

// Writes the UTF-8 form of `cp` (at most four bytes) at `out` and returns
// the end of what it wrote.
char* encodeUtf8(char32_t cp, char* out);

// Appends the UTF-8 form of `cp` to `out`.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace ostrel
