/*
 * Starts child programs through posix_spawn with an argument list, never a shell. FileActions and
 * SpawnAttributes own the spawn structures for one call, and SpawnWith is where Spawn and
 * RunToCompletion both start the child once they have filled those structures. Every child gets an
 * empty signal mask and default handling for the listed signals. Spawn leaves collecting the child
 * to the caller through WaitForChild, while RunToCompletion reads its pipe to the end and then
 * waits itself.
 */
#include "openvpn/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/proc.h"
#include "openvpn/internal.h"

// POSIX declares environ in no header, so it is declared here. It is the child's environment when
// none is given, and the source of CurrentEnvironment.
extern char** environ;

namespace kovra::openvpn {
namespace {

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  // Children start with no blocked signals and default dispositions: the
  // daemon blocks SIGINT and SIGTERM in all its threads, and a child that
  // inherited that mask would never end on SIGTERM.
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Only the signals listed here are reset. A signal that this process ignores but is not listed
    // stays ignored in the child, because exec keeps ignored dispositions.
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    // The mask and defaults above take effect only with these flags set. This is why Spawn reads
    // the flags back before adding POSIX_SPAWN_SETSID rather than overwriting them.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The pointers point into items, which must outlive the returned vector. The trailing null ends
// the argv or envp array.
std::vector<char*> CStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

Result<pid_t> SpawnWith(const std::string& program, const std::vector<std::string>& args,
                        FileActions& actions, SpawnAttributes& attributes,
                        const std::vector<std::string>* env) {
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv = CStrings(argv_strings);
  std::vector<char*> envp;
  if (env) envp = CStrings(*env);
  char** envp_ptr = env ? envp.data() : environ;
  pid_t pid = 0;
  // A name with no slash is looked up on PATH by posix_spawnp. Any slash, as in "bin/x", makes it
  // a path used as given.
  bool search = program.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(),
                                 argv.data(), envp_ptr)
                  : posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                                envp_ptr);
  if (rc != 0) return Fail(SysError("start", program, rc));
  return pid;
}

}  // namespace

Result<pid_t> Spawn(const SpawnOptions& options) {
  FileActions actions;
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                     0);
  }
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd.c_str());
  }
  SpawnAttributes attributes;
  if (options.new_session) {
    short flags = 0;
    posix_spawnattr_getflags(attributes.get(), &flags);
    posix_spawnattr_setflags(attributes.get(), flags | POSIX_SPAWN_SETSID);
  }
  return SpawnWith(options.program, options.args, actions, attributes,
                   options.env ? &*options.env : nullptr);
}

int WaitForChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // An exit by signal and a waitpid failure other than EINTR both give -1, so the two cannot be
  // told apart. An exit code of 255 stays 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Result<RunResult> RunToCompletion(const std::string& program, const std::vector<std::string>& args,
                                  Capture capture) {
  int fds[2];
  // dup2 onto descriptor 1 or 2 gives the child copies without close-on-exec, while both original
  // pipe ends close at exec. So the child holds the pipe only on its standard streams.
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", "", errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (capture == Capture::kNothing) {
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 1);
  }
  if (capture == Capture::kStdoutAndStderr) {
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  SpawnAttributes attributes;
  Result<pid_t> pid = SpawnWith(program, args, actions, attributes, nullptr);
  if (!pid) return std::unexpected(pid.error());
  // Our copy of the write end must close before reading, or read never sees end of file and blocks
  // even after the child exits. With kNothing no one writes, so the first read returns 0.
  write_end.reset();
  RunResult result;
  char buffer[4096];
  while (true) {
    ssize_t n = read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  result.exit_status = WaitForChild(*pid);
  return result;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) out.emplace_back(*entry);
  return out;
}

bool processAlive(pid_t pid) {
  std::optional<ProcStat> stat = ReadProcStat(pid);
  return stat && !stat->Exited();
}

}  // namespace kovra::openvpn
