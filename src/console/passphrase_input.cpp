#include "console/passphrase_input.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "absl/strings/str_format.h"
#include "core/fs.h"
#include "core/stop_signals.h"

namespace ostrel {
namespace {

// The terminal's echo off for the scope of the object.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON;
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  struct termios saved_{};
  bool active_ = false;
};

}  // namespace

bool passphraseTerminal() { return ::isatty(STDIN_FILENO) == 1; }

Result<SecretBytes> readPassphrase(std::string_view prompt) {
  if (!passphraseTerminal()) return std::unexpected(Error("需要在终端中输入口令"));
  // A stop signal during the prompt puts the terminal back as it was found.
  installStopSignalHandlers();
  SecretBytes passphrase;
  {
    // Echo goes off before the prompt shows: what is typed once it shows is
    // neither echoed nor lost.
    EchoOff quiet;
    (void)writeAll(STDOUT_FILENO, prompt);
    for (;;) {
      char c;
      const ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR && !hangupReceived()) continue;
      if (n <= 0) {
        (void)writeAll(STDOUT_FILENO, "\n");
        return std::unexpected(Error("读取口令失败: 输入已结束"));
      }
      if (c == '\n') break;
      if (passphrase.size() >= kMaxPassphraseBytes) {
        // Read on to the line feed so that the rest is not taken as the next answer.
        while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
        }
        (void)writeAll(STDOUT_FILENO, "\n");
        return std::unexpected(Error(absl::StrFormat("口令超过 %d 字节", kMaxPassphraseBytes)));
      }
      passphrase.append(std::string_view(&c, 1));
    }
  }
  (void)writeAll(STDOUT_FILENO, "\n");
  return passphrase;
}

}  // namespace ostrel
