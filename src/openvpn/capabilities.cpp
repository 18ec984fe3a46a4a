/*
 * Checks whether an OpenVPN executable can get network-administration rights from file
 * capabilities. getcap must report cap_net_admin on it, and the file must not be owned and
 * writable by the running user, since its capabilities cannot then be relied on.
 * requireNetAdminCapability runs the getcap check first and the ownership check only after it
 * passes.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "openvpn/internal.h"
#include "openvpn/launch.h"
#include "openvpn/process.h"

namespace kovra::openvpn {

bool HasNetAdminCapability(const std::string& path) {
  Result<RunResult> run = RunToCompletion("getcap", {path}, Capture::kStdoutAndStderr);
  // The capability counts as missing when the run fails, when the exit status is nonzero, or when
  // the output lacks the name.
  return run && run->exit_status == 0 && run->output.find("cap_net_admin") != std::string::npos;
}

Status fileCapsUsable(const std::string& path, uid_t uid) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (st.st_uid != 0 && st.st_uid == uid && (st.st_mode & 0200) != 0) {
    return Fail("OpenVPN at " + path +
                " is user-writable — Linux ignores file capabilities on it; reinstall "
                "(./install.sh) or use " +
                kInstalledOpenVPN);
  }
  return {};
}

Status FileCapsUsable(const std::string& path) { return fileCapsUsable(path, getuid()); }

Status requireNetAdminCapability(const std::string& path) {
  if (HasNetAdminCapability(path)) return FileCapsUsable(path);
  return Fail("OpenVPN missing cap_net_admin on " + path +
              " — run once: sudo setcap cap_net_admin+ep " + path);
}

}  // namespace kovra::openvpn
