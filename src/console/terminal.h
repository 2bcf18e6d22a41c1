#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ostrel {

// The console's primitives. Everything goes to standard output; a prompt has
// no line feed after it.

// Standard input is interactive when it is a character device (a terminal;
// the null device counts too). When its status cannot be read, it is not.
bool isInteractiveInput();

// Clears the terminal with the system's `clear` command; any failure (no
// such command, no terminal type) leaves the screen as it is.
void clearScreen();

// Writes `prompt` and reads one line from standard input with a fresh 4096-byte
// buffer (text typed ahead of the line is not kept). Returns the line without
// the white space around it (every Unicode space, the line break included).
// Input that is not interactive is not read: the notice
// "(非交互模式，使用默认选项)" is printed and the answer is empty. Input that
// ends or fails before a line feed gives the empty answer with the notice
// "(读取输入失败，使用默认选项)", and marks the input as ended.
std::string getUserInput(std::string_view prompt);

// Prints an empty line and "按 Enter 继续...", then reads up to the next line
// feed; at the end of input it returns at once (and marks the input ended).
void pauseForKey();

// Logs "<operation>: <err>" at level error, then the suggestions numbered
// from 1 ("  1. ...") under "建议解决方案:".
void showError(const Error& err, std::string_view operation,
               const std::vector<std::string>& suggestions);

// showError, then pauses.
void showErrorAndWait(const Error& err, std::string_view operation,
                      const std::vector<std::string>& suggestions);

// False only when nothing exists at the path; a path whose status cannot be
// read for another reason (permission denied) counts as existing.
bool fileExists(const std::string& filename);

// True once a read of standard input has met its end (or failed): every later
// read would only meet it again. Menu loops end instead of repeating their
// warning for ever. An empty line typed by a person is not the end of input.
bool inputEnded();

// Removes leading and trailing white space as Unicode defines it (ASCII
// blanks and line breaks, NEL, no-break space, the ideographic space and the
// other space separators). Text that is not UTF-8 is trimmed of ASCII blanks.
std::string trimSpace(std::string_view text);

}  // namespace ostrel
