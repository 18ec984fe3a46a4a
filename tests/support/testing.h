#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

/// Helpers shared by tests: temporary directories, files, environment.
namespace kovra::testing {

/// A fresh directory under /tmp, removed with everything in it when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Writes `content` to `path` with `mode` (replacing any file there).
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
/// The whole file, or empty when it cannot be read.
std::string ReadFile(const std::string& path);
/// A shell script stand-in for an outside program.
void WriteScript(const std::string& path, const std::string& body);

/// Sets (or, with nullopt, unsets) a variable; the old value comes back when
/// dropped.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// PATH with `dir` in front, for the lifetime of the object.
class PathPrepend {
 public:
  explicit PathPrepend(const std::string& dir);

 private:
  ScopedEnv env_;
};

/// The folder with the built programs (KOVRA_BIN_DIR).
std::string BinDir();
/// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreeLoopbackPort();
/// Polls `condition` every 20 ms until it holds or `limit` passes.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace kovra::testing
