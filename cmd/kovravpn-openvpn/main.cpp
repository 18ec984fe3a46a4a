// kovravpn-openvpn: runs OpenVPN as root for members of the kovravpn group
// (through `sudo -n`), on exactly the arguments that kovrad builds.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "wrapper.h"

namespace {

using kovra::Result;
using kovra::Status;
using kovra::UniqueFd;
using namespace kovra::wrapper;

int Refuse(const kovra::Error& error) {
  std::fprintf(stderr, "kovravpn-openvpn: %s\n", error.message().c_str());
  return 1;
}

// The path by which OpenVPN reaches an open descriptor: descriptor 5 gives "/proc/self/fd/5".
std::string FdPath(const UniqueFd& fd) { return "/proc/self/fd/" + std::to_string(fd.get()); }

// Copies a caller's file into sealed memory so that what OpenVPN reads is
// exactly what was checked.
Result<UniqueFd> Snapshot(const std::string& path, uid_t uid, bool profile) {
  Result<std::string> content = ReadCallerFile(path, uid);
  if (!content) return std::unexpected(content.error());
  // Only the configuration is checked as a profile; the password and auth files are copied as
  // read.
  if (profile) {
    if (Status checked = CheckProfile(*content); !checked) return std::unexpected(checked.error());
  }
  return SealedCopy("kovravpn", *content);
}

int Run(const Request& request, uid_t uid) {
  // Every descriptor below stays open across exec; OpenVPN reaches them by
  // /proc/self/fd paths.
  std::vector<UniqueFd> keep;
  kovra::openvpn::ArgumentPaths paths;
  // Moves the descriptor into keep, so it stays open until exec, and stores its /proc path; a
  // failed result returns false and leaves out unchanged.
  auto hold = [&](Result<UniqueFd> fd, std::string& out) -> bool {
    if (!fd) return false;
    out = FdPath(*fd);
    keep.push_back(std::move(*fd));
    return true;
  };
  const auto& in = request.paths;
  Result<UniqueFd> config = Snapshot(in.config, uid, true);
  // Each refusal returns at once; the descriptors already in keep are closed when Run returns.
  if (!config) return Refuse(config.error());
  hold(std::move(config), paths.config);
  Result<UniqueFd> password = Snapshot(in.management_password, uid, false);
  if (!password) return Refuse(password.error());
  hold(std::move(password), paths.management_password);
  if (!in.auth.empty()) {
    Result<UniqueFd> auth = Snapshot(in.auth, uid, false);
    if (!auth) return Refuse(auth.error());
    hold(std::move(auth), paths.auth);
  }
  // Log and status are output files created for the caller, which OpenVPN then writes through
  // their descriptor paths.
  Result<UniqueFd> log = CreateOutputFile(in.log, uid);
  if (!log) return Refuse(log.error());
  hold(std::move(log), paths.log);
  Result<UniqueFd> status = CreateOutputFile(in.status, uid);
  if (!status) return Refuse(status.error());
  hold(std::move(status), paths.status);

  // Candidate paths for the binary, the installed one listed first.
  Result<std::string> openvpn =
      TrustedOpenVPN({kovra::openvpn::kInstalledOpenVPN, "/usr/sbin/openvpn", "/usr/bin/openvpn"});
  if (!openvpn) return Refuse(openvpn.error());
  std::vector<std::string> args{*openvpn};
  for (std::string& arg : kovra::openvpn::openvpnArguments(paths, request.management_port)) {
    args.push_back(std::move(arg));
  }
  std::vector<char*> argv;
  // argv points into the strings of args, which stay alive until execve.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // OpenVPN gets only this PATH; nothing of the caller's environment is passed on.
  char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {path_env, nullptr};
  // Replacing ourselves means a SIGTERM from sudo reaches OpenVPN directly.
  execve(args[0].c_str(), argv.data(), envp);
  // execve returns only when it fails, leaving the reason in errno.
  return Refuse(kovra::SysError("exec", args[0], errno));
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is dropped, so the parser sees the same list the fuzz harness feeds it.
  Result<Request> request = ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!request) return Refuse(request.error());
  // The version is answered before the caller's uid is looked up.
  if (request->mode == Mode::kVersion) {
    std::printf("kovravpn-openvpn 0.1.0\n");
    return 0;
  }
  Result<uid_t> uid = CallerUid();
  if (!uid) return Refuse(uid.error());
  // This mode prints the tunnel log and exits without starting OpenVPN.
  if (request->mode == Mode::kCatLog) {
    Result<std::string> text = ReadTunnelLog(request->cat_log, *uid);
    if (!text) return Refuse(text.error());
    std::fwrite(text->data(), 1, text->size(), stdout);
    return 0;
  }
  return Run(*request, *uid);
}
