/*
 * Builds system-call errors as "op path: reason", dropping the path when empty and keeping errno.
 */
#include "core/error.h"

#include <cstring>

namespace kovra {

Error SysError(const std::string& op, const std::string& path, int errnum) {
  std::string message = op;
  if (!path.empty()) message += " " + path;
  message += ": ";
  message += std::strerror(errnum);
  return Error(std::move(message), errnum);
}

}  // namespace kovra
