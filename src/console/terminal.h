#pragma once

#include <termios.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ostrel {

// The console's primitives. Everything goes to standard output; a prompt has
// no line feed after it.

// Standard input is interactive when it is a terminal. Anything else (the
// null device a service manager or nohup gives, a pipe, a file, a closed
// descriptor) is not: the program then runs its one-shot backup.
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
// "(读取输入失败，使用默认选项)". At a terminal an end of input (Ctrl-D) is
// one such answer and the next call reads again; only a true end (see
// inputEnded) stays.
std::string getUserInput(std::string_view prompt);

// Prints an empty line and "按 Enter 继续...", then reads up to the next line
// feed; an end of input (a Ctrl-D) makes it return at once.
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

// True once standard input has truly ended: the terminal hung up (SIGHUP, or
// a read failed, as with EIO), or input that is not a terminal reached its
// end. Every later read would only meet it again, so the
// menu loops leave. A Ctrl-D at a terminal or an empty line typed by a
// person is not such an end.
bool inputEnded();

// Around a child program that gets the terminal (an editor): saves the
// terminal's settings first and puts them back when it ends, however it
// ended. When the child left them changed (a full-screen program that died
// in raw mode), the cursor is shown and the alternate screen left too.
// Nothing happens when standard input is not a terminal.
class TerminalHandOver {
 public:
  TerminalHandOver();
  ~TerminalHandOver();
  TerminalHandOver(const TerminalHandOver&) = delete;
  TerminalHandOver& operator=(const TerminalHandOver&) = delete;

 private:
  // The settings as found; held_ says whether there were any to keep. (Not
  // a std::optional: g++ 12 at -O3 misreads the copy into one as a dangling
  // pointer.)
  struct termios saved_ {};
  bool held_ = false;
};

// Removes leading and trailing white space as Unicode defines it (ASCII
// blanks and line breaks, NEL, no-break space, the ideographic space and the
// other space separators). Text that is not UTF-8 is trimmed of ASCII blanks.
std::string trimSpace(std::string_view text);

}  // namespace ostrel
