// Error values shared by every module.
//
// An operation that can fail returns `Result<T>` (std::expected<T, Error>) or
// `Status` when it has no value of its own. `Error::msg` is the user-facing
// text, shown as it stands; `kind` tells callers the few cases they must tell
// apart. No exception crosses a module boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "build_info.h"

namespace kestrune {

enum class ErrorKind {
  Plain,
  Auth,      // the center no longer accepts the session token (HTTP 401)
  Canceled,  // the user dismissed an authorisation dialog
  BadReply,  // the center answered, but not with what was asked for
};

struct Error {
  std::string msg;
  ErrorKind kind = ErrorKind::Plain;

  Error() = default;
  explicit Error(std::string m, ErrorKind k = ErrorKind::Plain) : msg(std::move(m)), kind(k) {}

  bool isAuth() const { return kind == ErrorKind::Auth; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string msg, ErrorKind k = ErrorKind::Plain) {
  return std::unexpected<Error>(Error(std::move(msg), k));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace kestrune
