#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel {

// What a caller may need to decide by. Most failures are Generic: they are
// logged or wrapped, never inspected.
enum class ErrorKind {
  Generic,
  EmptySource,  // the source directory holds no file content
  Cancelled,    // the operation was cancelled (see CancelToken in core/cancel.h)
  Permanent,    // trying the same request again cannot help: a retry loop stops
  NotFound,     // COS answered 404: no such key or upload
  CosRefused,   // COS answered with another error status: it stored nothing
  Unreadable,   // an entry of the source could not be listed, examined, opened or read
  TimedOut,     // a child process ran past the limit it was given and was ended
  NoMatchingKey,  // no identity or passphrase at hand opens an encrypted file's header
};

// A failure as a value: a message and, when it wraps another error, that
// cause. The message of a wrapped error already holds the cause's text.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The kind of this error or of any error in its cause chain.
  bool is(ErrorKind kind) const;

  // The system error number (errno) of the first error in the cause chain,
  // this one included, that came from a system call; 0 when none did.
  int systemErrno() const;
  // The file named by the first error in the cause chain that was made by
  // fileError; null when none was.
  const std::string* filePath() const;

  // Builds "<format with %w replaced by the cause's text>" and keeps the cause.
  // The format holds "%w" once, e.g. "创建配置目录失败: %w".
  // `kind` is the wrapper's own; the cause keeps its kind.
  static Error wrap(std::string_view format, Error cause, ErrorKind kind = ErrorKind::Generic);

 private:
  friend Error systemError(std::string_view what, int err);
  friend Error fileError(std::string_view op, const std::string& path, int err, ErrorKind kind);

  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
  std::string path_;
};

// An error from a system call: "<what>: <strerror(err)>" (or only the
// strerror text when `what` is empty).
Error systemError(std::string_view what, int err = errno);

// A system call `op` that failed on the file `path`: "<op> <path>: <strerror>",
// keeping the path and the number for filePath() and systemErrno().
Error fileError(std::string_view op, const std::string& path, int err = errno,
                ErrorKind kind = ErrorKind::Generic);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status ok() { return {}; }

}  // namespace ostrel

// Returns the error from the enclosing function when `expr` failed; otherwise
// yields the value (for Result<T>) or nothing (for Status).
#define OSTREL_TRY(expr)                                  \
  __extension__({                                         \
    auto&& ostrel_try_result_ = (expr);                   \
    if (!ostrel_try_result_)                              \
      return std::unexpected(ostrel_try_result_.error()); \
    std::move(ostrel_try_result_).value();                \
  })
