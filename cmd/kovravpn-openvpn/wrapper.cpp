/*
 * Validates what a root-run wrapper is asked to do and opens the caller's files on its behalf.
 * ParseArguments accepts only a version query, a log path, or an argument vector equal to the one
 * openvpn::openvpnArguments rebuilds from the paths and port it extracts. Each path must be
 * absolute and equal to its paths::Clean form. Its parent directory must be owned by the caller
 * and have no group- or world-write bit. The final entry is then reached with openat relative to
 * that directory's descriptor, without following a symbolic link. Inputs are capped at 1 MiB, and
 * content passed onward can go into a sealed memfd.
 */
#include "wrapper.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "openvpn/profile.h"
#include "paths/paths.h"

namespace kovra::wrapper {
namespace {

// Upper bound on the bytes ReadAll accepts, 1 << 20 = 1,048,576. It is checked after each append,
// so a read that crosses it fails rather than truncating.
constexpr size_t kMaxInputFile = 1 << 20;

// The whole string must be a decimal integer in 1..65535. "7505" passes. "7505x" stops from_chars
// early, so end differs. "0" and "-1" fail the range check, and an out-of-range value sets an
// error code.
Result<int> ParsePort(const std::string& text) {
  int port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return Fail("refusing management port " + text);
  }
  return port;
}

// Refuses empty or relative paths and any path that paths::Clean would rewrite. For example,
// "/home/u/p/../openvpn.log" is refused rather than normalised.
Status CheckPath(const std::string& path) {
  if (path.empty() || path.front() != '/' || paths::Clean(path) != path) {
    return Fail("refusing path " + path + ": not an absolute clean path");
  }
  return {};
}

// Returns the text before the last slash; a path directly under the root, such as "/x", gives "/".
// Callers pass paths that already passed CheckPath, so a slash exists.
std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Returns the text after the last slash, so "/home/u/p/openvpn.log" gives "openvpn.log".
std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

Status CheckOwned(const struct stat& st, const std::string& path, uid_t uid) {
  if (st.st_uid != uid) return Fail("refusing " + path + ": not owned by the calling user");
  return {};
}

// Reads to end of file in 8 KiB chunks, retries reads interrupted by a signal, and fails once the
// accumulated text exceeds kMaxInputFile.
Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string text;
  char buffer[8192];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", path, errno));
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMaxInputFile) return Fail("refusing " + path + ": too large");
  }
}

// Opens an existing entry of the caller's directory without following a
// final symbolic link, and checks that it is a regular file.
Result<UniqueFd> OpenEntry(const std::string& path, uid_t uid, struct stat& st) {
  if (Status checked = CheckPath(path); !checked) return Fail(checked.error());
  // The ownership check and the openat both act on the same directory descriptor, not on a path
  // looked up twice.
  Result<UniqueFd> dir = OpenCallerDir(Parent(path), uid);
  if (!dir) return Fail(dir.error());
  // O_NONBLOCK keeps the open from waiting when the entry is a FIFO; the S_ISREG check below then
  // refuses it.
  UniqueFd fd(
      openat(dir->get(), Base(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // With O_NOFOLLOW, a final symbolic link makes openat fail with ELOOP, which gets its own
  // message.
  if (!fd.valid() && errno == ELOOP) return Fail("refusing " + path + ": symbolic link");
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  // The stat handed back describes the opened descriptor, so the caller's ownership and link-count
  // checks apply to the file actually read.
  if (fstat(fd.get(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("refusing " + path + ": not a regular file");
  return fd;
}

}  // namespace

// Three shapes are accepted: exactly {"--version"}; "--cat-log" plus one path; or a 35- or
// 39-element vector. For the last shape, paths and port are taken from fixed positions, and the
// whole vector is rebuilt and compared, so any extra, missing or altered element fails even at
// positions never read.
Result<Request> ParseArguments(const std::vector<std::string>& args) {
  Request request;
  if (args == std::vector<std::string>{"--version"}) {
    request.mode = Mode::kVersion;
    return request;
  }
  if (args.size() == 2 && args[0] == "--cat-log") {
    if (Status checked = CheckPath(args[1]); !checked) return Fail(checked.error());
    request.mode = Mode::kCatLog;
    request.cat_log = args[1];
    return request;
  }
  // 35 elements without an auth path, 39 with one; in the longer form the auth path sits at index
  // 36.
  if (args.size() != 35 && args.size() != 39) return Fail("refusing arguments: unexpected shape");
  // Field order is config, log, status, management password, auth; the indices are where the
  // rebuilt list places each of them.
  request.paths = {args[1], args[27], args[33], args[31], args.size() == 39 ? args[36] : ""};
  Result<int> port = ParsePort(args[30]);
  if (!port) return Fail(port.error());
  request.management_port = *port;
  // This comparison is the real check: a changed value such as "--script-security 3" or another
  // management address differs from the rebuilt vector.
  if (openvpn::openvpnArguments(request.paths, *port) != args) {
    return Fail("refusing arguments: unexpected shape");
  }
  // Paths are checked only after the shape matches. The optional auth path is checked only when
  // non-empty.
  for (const std::string* path : {&request.paths.config, &request.paths.log, &request.paths.status,
                                  &request.paths.management_password}) {
    if (Status checked = CheckPath(*path); !checked) return Fail(checked.error());
  }
  if (!request.paths.auth.empty()) {
    if (Status checked = CheckPath(request.paths.auth); !checked) return Fail(checked.error());
  }
  return request;
}

// Under sudo, SUDO_UID names the invoking user; without it the real uid is used. Any non-digit
// text, including an empty value, is refused.
Result<uid_t> CallerUid() {
  const char* sudo_uid = std::getenv("SUDO_UID");
  if (!sudo_uid) return getuid();
  std::string text = sudo_uid;
  unsigned long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return Fail("refusing SUDO_UID " + text);
  }
  return static_cast<uid_t>(value);
}

// O_DIRECTORY with O_NOFOLLOW makes a final symbolic link or non-directory fail with ELOOP or
// ENOTDIR, and both are reported as "not a directory". Masking with 022 refuses any group- or
// world-write bit, so a 0777 directory fails even when uid owns it.
Result<UniqueFd> OpenCallerDir(const std::string& dir, uid_t uid) {
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() && (errno == ELOOP || errno == ENOTDIR)) {
    return Fail("refusing " + dir + ": not a directory");
  }
  if (!fd.valid()) return Fail(SysError("open", dir, errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return Fail(SysError("stat", dir, errno));
  if (Status owned = CheckOwned(st, dir, uid); !owned) return Fail(owned.error());
  if ((st.st_mode & 022) != 0) return Fail("refusing " + dir + ": writable by others");
  return fd;
}

// Both the directory (through OpenEntry) and the file itself must belong to uid. A root-owned file
// in the caller's directory is refused here, unlike in ReadTunnelLog.
Result<std::string> ReadCallerFile(const std::string& path, uid_t uid) {
  struct stat st;
  Result<UniqueFd> fd = OpenEntry(path, uid, st);
  if (!fd) return Fail(fd.error());
  if (Status owned = CheckOwned(st, path, uid); !owned) return Fail(owned.error());
  return ReadAll(fd->get(), path);
}

// An existing regular file is unlinked and a new one is created with O_EXCL, so the result is
// always empty and newly made. O_EXCL also fails if an entry reappears at that name between the
// unlink and the create.
Result<UniqueFd> CreateOutputFile(const std::string& path, uid_t uid) {
  if (Status checked = CheckPath(path); !checked) return Fail(checked.error());
  Result<UniqueFd> dir = OpenCallerDir(Parent(path), uid);
  if (!dir) return Fail(dir.error());
  std::string base = Base(path);
  struct stat st;
  // AT_SYMLINK_NOFOLLOW reports a symbolic link as itself, so a link planted at the name is
  // refused rather than followed.
  if (fstatat(dir->get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Fail("refusing " + path + ": symbolic link");
    if (!S_ISREG(st.st_mode)) return Fail("refusing " + path + ": not a regular file");
    if (unlinkat(dir->get(), base.c_str(), 0) != 0) return Fail(SysError("remove", path, errno));
  }
  // O_CLOEXEC is left out so the descriptor survives exec. Mode 0600 is still subject to the
  // process umask.
  UniqueFd fd(openat(dir->get(), base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Fail(SysError("create", path, errno));
  // A gid of -1 leaves the group unchanged while ownership passes to uid.
  if (fchown(fd.get(), uid, static_cast<gid_t>(-1)) != 0) {
    return Fail(SysError("chown", path, errno));
  }
  return fd;
}

// Only a file named openvpn.log is read, and it may be owned by root or by the caller. A link
// count of exactly 1 refuses an entry that is a second hard link to some other file.
Result<std::string> ReadTunnelLog(const std::string& path, uid_t uid) {
  if (Base(path) != "openvpn.log") return Fail("refusing " + path + ": not a tunnel log");
  struct stat st;
  Result<UniqueFd> fd = OpenEntry(path, uid, st);
  if (!fd) return Fail(fd.error());
  if ((st.st_uid != uid && st.st_uid != 0) || st.st_nlink != 1) {
    return Fail("refusing " + path + ": not the caller's tunnel log");
  }
  return ReadAll(fd->get(), path);
}

// Writes all of content into an anonymous memfd, handling short and interrupted writes. It then
// seals the memfd against writing, shrinking, growing and further sealing, so readers see exactly
// content. MFD_CLOEXEC is not passed, so the descriptor survives exec.
Result<UniqueFd> SealedCopy(const std::string& name, const std::string& content) {
  UniqueFd fd(memfd_create(name.c_str(), MFD_ALLOW_SEALING));
  if (!fd.valid()) return Fail(SysError("memfd_create", name, errno));
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("write", name, errno));
    written += static_cast<size_t>(n);
  }
  fchmod(fd.get(), 0400);  // OpenVPN warns about secrets others could read
  if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return Fail(SysError("seal", name, errno));
  }
  return fd;
}

// Fails with the first line that openvpn::FirstDroppedLine reports; an empty optional means the
// profile passes.
Status CheckProfile(const std::string& profile) {
  if (std::optional<std::string> line = openvpn::FirstDroppedLine(profile)) {
    return Fail("refusing profile: forbidden directive: " + *line);
  }
  return {};
}

// Returns the first candidate, in order, that meets all of these: a regular file, owned by root,
// no group- or world-write bit, and the owner execute bit 0100 set. stat follows symbolic links,
// so a link to a qualifying file also qualifies. Missing candidates are skipped.
Result<std::string> TrustedOpenVPN(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
        (st.st_mode & 022) == 0 && (st.st_mode & 0100) != 0) {
      return path;
    }
  }
  return Fail("no root-owned OpenVPN found");
}

}  // namespace kovra::wrapper
