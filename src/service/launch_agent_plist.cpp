#include "service/launch_agent_plist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/fs.h"
#include "core/text.h"
#include "core/workdir.h"

namespace ostrel {
namespace {

// A temporary file next to `path`, removed again unless it was renamed over
// `path`.
class TempSibling {
 public:
  explicit TempSibling(std::string path) : path_(std::move(path)) {}
  TempSibling(const TempSibling&) = delete;
  TempSibling& operator=(const TempSibling&) = delete;
  ~TempSibling() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // Called once the rename has succeeded; the empty path tells the destructor that there is
  // nothing left to unlink.
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

std::string randomSuffix() {
  // One generator per thread, so concurrent callers need no lock.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 10; ++i) s += kDigits[gen() % 36];
  return s;
}

}  // namespace

// Quotes pass unchanged, which element text allows but a quoted attribute value would not.
std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Status checkLaunchAgentProgramPath(std::string_view programPath) {
  for (char c : programPath) {
    // Where char is signed, the bytes of UTF-8 text are negative and would pass for control
    // characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return std::unexpected(
          Error("程序路径含有控制字符，无法写入 plist: " + escapeControlChars(programPath)));
    }
  }
  return ok();
}

std::string programDirectory(std::string_view programPath) {
  // "/opt/app/tool" gives "/opt/app", "/tool" gives "/", and a bare "tool" gives ".".
  size_t slash = programPath.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return cleanPath(programPath.substr(0, slash));
}

std::string launchAgentLogDirectory(std::string_view programPath) {
  return joinPath(programDirectory(programPath), kLogsDir);
}

Status makeLaunchAgentLogDirectory(std::string_view programPath) {
  // The word has no slash, so going on would create logs under the current directory.
  if (programPath == "unknown") return ok();
  return makeDirs(launchAgentLogDirectory(programPath), 0755);
}

std::string launchAgentPlist(std::string_view label, std::string_view programPath) {
  const std::string workDir = programDirectory(programPath);
  const std::string logDir = launchAgentLogDirectory(programPath);
  const std::string outPath = joinPath(logDir, "daemon.log");
  const std::string errPath = joinPath(logDir, "daemon-error.log");
  auto str = [](std::string_view v) { return "<string>" + xmlEscape(v) + "</string>"; };
  std::string doc;
  // The newline goes before each line but the first, so the document ends without one.
  auto line = [&doc](int indent, std::string_view text) {
    if (!doc.empty()) doc += '\n';
    doc.append(static_cast<size_t>(indent) * 4, ' ');
    doc += text;
  };
  line(0, R"(<?xml version="1.0" encoding="UTF-8"?>)");
  line(0, R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" )"
          R"("http://www.apple.com/DTDs/PropertyList-1.0.dtd">)");
  line(0, R"(<plist version="1.0">)");
  line(0, "<dict>");
  line(1, "<key>Label</key>");
  line(1, str(label));
  line(1, "<key>ProgramArguments</key>");
  line(1, "<array>");
  // Each argument is its own string and no shell splits them, so spaces in the path need no
  // quoting.
  line(2, str(programPath));
  line(2, "<string>--daemon</string>");
  line(1, "</array>");
  line(1, "<key>RunAtLoad</key>");
  line(1, "<true/>");
  // launchd starts the job again whenever it exits, even with status 0.
  line(1, "<key>KeepAlive</key>");
  line(1, "<true/>");
  line(1, "<key>WorkingDirectory</key>");
  line(1, str(workDir));
  line(1, "<key>StandardOutPath</key>");
  line(1, str(outPath));
  line(1, "<key>StandardErrorPath</key>");
  line(1, str(errPath));
  line(1, "<key>EnvironmentVariables</key>");
  line(1, "<dict>");
  line(2, "<key>PATH</key>");
  line(2, "<string>/usr/local/bin:/usr/bin:/bin</string>");
  line(1, "</dict>");
  line(1, "<key>ProcessType</key>");
  line(1, "<string>Background</string>");
  line(0, "</dict>");
  line(0, "</plist>");
  return doc;
}

Status replaceFileContent(const std::string& path, std::string_view content) {
  mode_t mode = 0644;
  struct stat st;
  // stat follows a link, so the mode is that of its target, while the rename below replaces the
  // link itself.
  const bool existed = ::stat(path.c_str(), &st) == 0;
  if (existed) mode = st.st_mode & 07777;

  // The temporary name stays in the same directory, so the rename below is
  // atomic; O_EXCL keeps it from following a planted link.
  TempSibling tmp(path + ".tmp-" + randomSuffix());
  Fd fd = OSTREL_TRY(openFile(tmp.path(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  // The umask may narrow the mode given at creation; fchmod ignores it and restores the old file's
  // exact bits. A new file keeps what creation gave it.
  if (existed && ::fchmod(fd.get(), mode) != 0) {
    return std::unexpected(systemError("chmod " + tmp.path()));
  }
  OSTREL_TRY(writeAll(fd.get(), content));
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return std::unexpected(systemError("sync " + tmp.path()));
  // Closing can still report a write error, and here the old file is still in place.
  OSTREL_TRY(fd.close());
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
    return std::unexpected(systemError("rename " + tmp.path() + " " + path));
  }
  tmp.keep();
  return ok();
}

}  // namespace ostrel
