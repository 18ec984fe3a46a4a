#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "support/temp_env.h"

/// Helpers shared by tests: temporary directories, files, environment.
namespace kovra::testing {

/// Writes `content` to `path` with `mode` (replacing any file there).
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
/// The whole file, or empty when it cannot be read.
std::string ReadFile(const std::string& path);
/// A shell script stand-in for an outside program.
void WriteScript(const std::string& path, const std::string& body);

/// PATH with `dir` in front, for the lifetime of the object.
class PathPrepend {
 public:
  explicit PathPrepend(const std::string& dir);

 private:
  ScopedEnv env_;
};

/// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreeLoopbackPort();
/// WaitFor with a longer default limit.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace kovra::testing
