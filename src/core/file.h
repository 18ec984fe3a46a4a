#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace kovra {

/// The whole content of a file. A missing file fails with sys_errno ENOENT.
Result<std::string> ReadFile(const std::string& path);

/// Replaces `path` whole and atomically: the data goes to a temporary file in
/// the same directory, created with `mode`, flushed to disk and renamed over
/// the old file. A crash or a full disk leaves either the old or the new
/// content, never a mix, and the new file never has a wider mode than `mode`.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace kovra
