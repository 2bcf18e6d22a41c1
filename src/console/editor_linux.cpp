#include <signal.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "console/editor.h"
#include "console/terminal.h"
#include "service/process.h"

namespace ostrel {
namespace {

// The words of an editor setting such as "code --wait"; split at blanks, no
// quoting and no shell.
std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::vector<std::string> editorCommand() {
  for (const char* name : {"VISUAL", "EDITOR"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::vector<std::string> words = splitWords(value);
    if (!words.empty()) return words;
  }
  return {"vi"};
}

// While a terminal editor runs in the foreground, Ctrl-C and Ctrl-\ are the
// editor's: this program ignores them until it returns, as a shell does.
class IgnoreTerminalSignals {
 public:
  IgnoreTerminalSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &oldInt_);
    ::sigaction(SIGQUIT, &ignore, &oldQuit_);
  }
  ~IgnoreTerminalSignals() {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGQUIT, &oldQuit_, nullptr);
  }
  IgnoreTerminalSignals(const IgnoreTerminalSignals&) = delete;
  IgnoreTerminalSignals& operator=(const IgnoreTerminalSignals&) = delete;

 private:
  struct sigaction oldInt_ {};
  struct sigaction oldQuit_ {};
};

}  // namespace

Status openInTextEditor(const std::string& path) {
  std::vector<std::string> argv = editorCommand();
  argv.push_back(path);
  IgnoreTerminalSignals guard;
  TerminalHandOver terminal;
  OSTREL_TRY(runCommand(
      argv,
      {.Stdout = ChildOutput::Inherit, .Stderr = ChildOutput::Inherit, .InheritStdin = true}));
  return ok();
}

}  // namespace ostrel
