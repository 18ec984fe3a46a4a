/*
 * Reads whole files and replaces files atomically. WriteFileAtomic fills a temporary sibling
 * created by mkostemp, whose TempFileGuard deletes it on any early return, then renames it over
 * the target and syncs the directory.
 */
#include "core/file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kovra {
namespace {

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may take fewer bytes than asked; the loop resumes from what remains and retries on
    // EINTR.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// "a/b" gives "a", "/x" gives "/", and a bare name gives ".".
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Removes the temporary file unless the rename took it over.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  // Called after a successful rename, when the temporary name no longer exists.
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(SysError("open", path, errno));
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    // A zero-byte read marks end of file.
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string temp = path + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return Fail(SysError("create temporary file for", path, errno));
  TempFileGuard guard(temp);
  // mkostemp creates the file as 0600; fchmod sets exactly mode before any data is written.
  if (::fchmod(fd.get(), mode) != 0) return Fail(SysError("chmod", temp, errno));
  if (auto written = WriteAll(fd.get(), data, temp); !written) return written;
  if (::fsync(fd.get()) != 0) return Fail(SysError("sync", temp, errno));
  // The descriptor is closed explicitly so that a close error is reported.
  if (::close(fd.release()) != 0) return Fail(SysError("close", temp, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return Fail(SysError("rename", temp, errno));
  guard.Keep();
  // Make the rename itself durable; failure here loses nothing already done.
  UniqueFd dir(::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

}  // namespace kovra
