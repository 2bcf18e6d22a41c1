#include "core/error.h"

#include <cstring>

namespace ostrel {

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

int Error::systemErrno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

const std::string* Error::filePath() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (!e->path_.empty()) return &e->path_;
  }
  return nullptr;
}

Error Error::wrap(std::string_view format, Error cause, ErrorKind kind) {
  std::string text(format);
  auto pos = text.find("%w");
  if (pos == std::string::npos) {
    text += cause.message();
  } else {
    text.replace(pos, 2, cause.message());
  }
  Error wrapped(std::move(text), kind);
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

namespace {

// strerror_r comes in two forms: glibc's returns the text (which may or may
// not be in `buf`), the POSIX one (macOS) fills `buf`, also for unknown
// numbers. strerror itself may share one buffer among threads (macOS does).
[[maybe_unused]] const char* errorText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* errorText(int, const char* buf) { return buf; }

}  // namespace

Error systemError(std::string_view what, int err) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  char buf[256] = "";
  text += errorText(strerror_r(err, buf, sizeof buf), buf);
  Error e(std::move(text));
  e.errno_ = err;
  return e;
}

Error fileError(std::string_view op, const std::string& path, int err, ErrorKind kind) {
  std::string what(op);
  what += ' ';
  what += path;
  Error e = systemError(what, err);
  e.kind_ = kind;
  e.path_ = path;
  return e;
}

}  // namespace ostrel
