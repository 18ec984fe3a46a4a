#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace kovra {

/// An error value: a human-readable message and, when the error adds context
/// to another one, that inner error as its cause.
class Error {
 public:
  explicit Error(std::string message, int sys_errno = 0)
      : message_(std::move(message)), errno_(sys_errno) {}
  /// An error whose message is `message` (already carrying the cause's text
  /// where the format wants it) and which keeps `cause`.
  Error(std::string message, Error cause)
      : message_(std::move(message)),
        errno_(cause.errno_),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  /// errno of the system call at the root of the chain, 0 when none.
  int sys_errno() const { return errno_; }

 private:
  std::string message_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

/// "context: cause", keeping the cause.
inline Error Wrap(const std::string& context, Error cause) {
  std::string message = context + ": " + cause.message();
  return Error(std::move(message), std::move(cause));
}

/// A system call failure in the usual "op path: reason" form.
Error SysError(const std::string& op, const std::string& path, int errnum);

}  // namespace kovra
