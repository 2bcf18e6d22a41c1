#pragma once

// The real binary in a real terminal: a pseudo-terminal made with forkpty,
// the program's standard input, output and error all on it, as a person at a
// terminal runs it.
//
//   PtySession s({.cwd = dir.path()});      // starts `ostrel` (no arguments)
//   ASSERT_TRUE(s.waitFor("请输入选项 [1-8]: "));
//   s.sendLine("6");                          // types "6" and Enter
//   ASSERT_TRUE(s.waitFor("按 Enter 继续..."));
//   s.sendLine("");
//   s.sendEof();                              // Ctrl-D: the end of input
//   int status = s.waitExit();
//   std::string text = s.text();              // everything shown so far
//
// The terminal does not echo what is typed (unless the options say so), so
// text() holds exactly what the program wrote, with the terminal's "\r\n"
// turned back into "\n" and the escape sequences of `clear` removed (each
// clear leaves a form feed "\f" in their place, so tests can cut the output
// into screens). TERM is "xterm" unless the options set it.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrel::testing {

struct PtyOptions {
  std::string cwd;                         // empty: inherit
  std::vector<std::string> args;           // arguments after the binary
  std::map<std::string, std::string> env;  // added to (or replacing in) the environment
  bool echo = false;                       // the terminal echoes what is typed
  std::vector<std::string> unsetEnv;       // removed from the environment
  std::string program;                     // empty: the ostrel binary under test
};

class PtySession {
 public:
  explicit PtySession(const PtyOptions& options);
  ~PtySession();  // kills the program if it still runs
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Types text as it is / followed by Enter.
  void send(std::string_view text);
  void sendLine(std::string_view text) { send(std::string(text) + "\n"); }
  // Ctrl-D on an empty line: at a terminal, one read meets the end of input.
  void sendEof();
  // The terminal hangs up (SIGHUP to the program): its input has truly ended.
  void hangUp();

  // Waits until `needle` appears in the output after position `from` (a
  // byte offset into text()); returns false after the timeout. The position
  // just past the match is available from lastMatchEnd().
  bool waitFor(std::string_view needle, double timeoutSeconds = 20, size_t from = 0);
  // Waits for `needle` after everything matched by earlier waits.
  bool waitForNext(std::string_view needle, double timeoutSeconds = 20);
  size_t lastMatchEnd() const { return matchEnd_; }

  // Waits for the program to end and for everything it wrote to be read
  // (text() then holds all of it): its exit status, 128 + signal when killed
  // by one, or -1 after the timeout.
  int waitExit(double timeoutSeconds = 30);

  // Everything the program wrote so far (see above).
  std::string text() const;
  // The output since the last clear of the screen.
  std::string lastScreen() const;

 private:
  void readLoop();

  pid_t pid_ = -1;
  int master_ = -1;
  int exitStatus_ = -1;
  bool exited_ = false;
  size_t matchEnd_ = 0;
  std::string raw_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool eof_ = false;
  std::atomic<bool> stop_ = false;
  std::thread reader_;
};

// The output with the "[YYYY-MM-DD HH:MM:SS] " stamps of log lines removed.
std::string withoutTimeStamps(std::string_view text);

}  // namespace ostrel::testing
