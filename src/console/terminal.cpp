#include "console/terminal.h"

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/log.h"
#include "core/stop_signals.h"
#include "service/process.h"
#include "util/utf8.h"

namespace ostrel {
namespace {

// Set once standard input has truly ended: the terminal hung up (SIGHUP, or
// a read error such as EIO), or input that is no terminal reached its end.
bool ended = false;

// Waits until standard input can be read (or has ended or failed) or the
// terminal has hung up: true when a read of standard input will not block,
// false when the caller should look at the hang-up flag again.
bool inputReady() {
  struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {hangupWakeFd(), POLLIN, 0}};
  const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
  if (::poll(fds, count, -1) < 0) return errno != EINTR;  // read() tells the rest
  return fds[0].revents != 0;
}

// One line from standard input through a fresh buffer: the text up to and
// including the first line feed, or nothing when the input ends or fails
// first. Whatever the last read brought in after the line feed is dropped.
// At a terminal, an end of input (Ctrl-D) ends only this read: the next one
// waits for the person again.
std::optional<std::string> readLine() {
  std::string line;
  char buf[4096];
  for (;;) {
    if (hangupReceived()) ended = true;
    if (ended) return std::nullopt;
    if (!inputReady()) continue;
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n == 0 && ::isatty(STDIN_FILENO) != 1)) ended = true;
    if (n <= 0) return std::nullopt;
    std::string_view chunk(buf, static_cast<size_t>(n));
    size_t lf = chunk.find('\n');
    if (lf != std::string_view::npos) {
      line.append(chunk.substr(0, lf + 1));
      return line;
    }
    line.append(chunk);
  }
}

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The length of the space character starting at text[i], or 0.
size_t spaceAt(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (isAsciiSpace(c)) return 1;
  char32_t cp;
  const size_t len = decodeUtf8(text, i, cp);
  return len != 0 && isUnicodeSpace(cp) ? len : 0;
}

// The length of the space character ending at text[end - 1], or 0: the
// character starts at the last byte that is not a UTF-8 continuation byte.
size_t spaceBefore(std::string_view text, size_t end) {
  size_t start = end;
  while (start > 0 && end - start < 3) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  if (start == end) return 0;
  return spaceAt(text, start) == end - start ? end - start : 0;
}

}  // namespace

TerminalHandOver::TerminalHandOver() {
  if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
  held_ = true;
  setChildHoldsTerminal(true);
}

TerminalHandOver::~TerminalHandOver() {
  if (!held_) return;
  setChildHoldsTerminal(false);
  struct termios now;
  const bool read = ::tcgetattr(STDIN_FILENO, &now) == 0;
  const termios& was = saved_;
  const bool changed = !read || now.c_iflag != was.c_iflag || now.c_oflag != was.c_oflag ||
                       now.c_cflag != was.c_cflag || now.c_lflag != was.c_lflag ||
                       std::memcmp(now.c_cc, was.c_cc, sizeof was.c_cc) != 0;
  (void)::tcsetattr(STDIN_FILENO, TCSANOW, &was);
  if (changed && ::isatty(STDOUT_FILENO) == 1) {
    writeStdout("\x1b[?1049l\x1b[?25h");
  }
}

bool isInteractiveInput() { return ::isatty(STDIN_FILENO) == 1; }

void clearScreen() {
  (void)runCommand({"clear"}, {.Stdout = ChildOutput::Inherit, .Stderr = ChildOutput::Discard});
}

std::string getUserInput(std::string_view prompt) {
  // A log line that could not be written says so before the question.
  flushLogs();
  writeStdout(prompt);
  if (!isInteractiveInput()) {
    writeStdout("(非交互模式，使用默认选项)\n");
    return "";
  }
  std::optional<std::string> line = readLine();
  if (!line) {
    writeStdout("(读取输入失败，使用默认选项)\n");
    return "";
  }
  return trimSpace(*line);
}

void pauseForKey() {
  flushLogs();
  writeStdout("\n按 Enter 继续...\n");
  (void)readLine();
}

void showErrorAndWait(const Error& err, std::string_view operation,
                      const std::vector<std::string>& suggestions) {
  showError(err, operation, suggestions);
  pauseForKey();
}

void showError(const Error& err, std::string_view operation,
               const std::vector<std::string>& suggestions) {
  printLog("error", std::string(operation) + ": " + err.message());
  if (!suggestions.empty()) {
    printLog("info", "建议解决方案:");
    for (size_t i = 0; i < suggestions.size(); ++i) {
      printLog("info", "  " + std::to_string(i + 1) + ". " + suggestions[i]);
    }
  }
}

bool fileExists(const std::string& filename) {
  struct stat st;
  if (::stat(filename.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

bool inputEnded() { return ended; }

std::string trimSpace(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    size_t n = spaceAt(text.substr(0, end), begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    size_t n = spaceBefore(text.substr(begin, end - begin), end - begin);
    if (n == 0) break;
    end -= n;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace ostrel
