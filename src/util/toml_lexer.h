#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A forgiving pass over TOML text that finds its strings, comments and keys
// with their line numbers, for the checks that must see the text as a TOML
// reader will before one reads it, and for showing the text with some
// values hidden. It agrees with a TOML reader on valid text. On text that is
// not TOML it never fails: what cannot be read from some point of a line on
// is one Other token to the line's end (the strings and comments in it
// excepted), and the next line starts afresh. Every byte outside the tokens
// is a blank or a line break; nothing recurses.
namespace ostrel {

enum class TomlTokenKind {
  HeaderOpen,   // "[" or "[[" of a table header
  HeaderClose,  // its "]" or "]]"
  Key,          // one part of a key: bare, or a quoted string
  Dot,          // between the parts of a key
  Equals,
  String,       // a string value: basic or literal, one-line or multi-line
  Scalar,       // a number, boolean, date or time: the bytes to the value's end
  Open,         // "[" of an array or "{" of an inline table
  Close,        // its "]" or "}"
  Comma,        // between the items of an array or an inline table
  Comment,      // from "#" to the end of its line
  Other,        // text that is not TOML where it stands
};

struct TomlToken {
  TomlTokenKind kind;
  size_t begin = 0;  // text.substr(begin, end - begin) is the token as written
  size_t end = 0;
  int line = 1;        // where it begins, from 1
  int depth = 0;       // a Key's: how deep it lands, with the table header's
                       // parts; an Open's: the depth of what it holds
  bool closed = true;  // a quoted Key's or a String's: its closing quote was found
};

enum class TomlLines {
  FollowArrays,     // as TOML reads: an array goes on over lines
  StartStatements,  // every line starts a statement (for text shown, which
                    // may not be TOML: a key on any line counts as one)
};

std::vector<TomlToken> lexToml(std::string_view text,
                               TomlLines lines = TomlLines::FollowArrays);

// Whether a String or Key token is quoted, and how.
bool isQuoted(std::string_view text, const TomlToken& token);
bool isBasicString(std::string_view text, const TomlToken& token);  // "..." or """..."""
bool isMultiLineString(std::string_view text, const TomlToken& token);

// The content of a String or quoted Key token as written, between its
// quotes (escapes not undone); to the token's end when it is not closed.
std::string_view tomlStringContent(std::string_view text, const TomlToken& token);

// The name a Key token stands for, with the escapes of a basic string
// undone; nothing when it cannot be read for certain (an unclosed quote, an
// unknown escape).
std::optional<std::string> tomlKeyName(std::string_view text, const TomlToken& token);

}  // namespace ostrel
