#include "core/error.h"

#include <cstring>

namespace ostrel {

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error Error::wrap(std::string_view format, Error cause) {
  std::string text(format);
  auto pos = text.find("%w");
  if (pos == std::string::npos) {
    text += cause.message();
  } else {
    text.replace(pos, 2, cause.message());
  }
  Error wrapped(std::move(text));
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

Error systemError(std::string_view what, int err) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  return Error(std::move(text));
}

}  // namespace ostrel
