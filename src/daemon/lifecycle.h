#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/error.h"

/// The client's side of the daemon: making sure that the kovrad which this
/// client would start now is the one answering on the socket, starting it
/// detached, and stopping it.
namespace kovra::daemon {

inline constexpr std::chrono::milliseconds kProbeTimeout{200};
inline constexpr std::chrono::milliseconds kStartProbeInterval{100};
inline constexpr int kStartProbes = 20;
inline constexpr std::chrono::seconds kStopGrace{2};

/// Starts or replaces the daemon unless a current one answers. Starts are
/// serialised across clients by a lock file in the runtime directory, so two
/// clients that find no daemon at once end up sharing one.
Status EnsureDaemonRunning();

/// True when a daemon answers on the socket and, as far as can be told, runs
/// from the executable that this client would start.
bool isDaemonCurrent();

/// The pid recorded in the pid file.
Result<pid_t> readDaemonPID();

/// The daemon executable to start, or "" when none is found.
std::string resolveDaemonPath();
/// The same search with the client's own executable and PATH given.
std::string resolveDaemonPathFrom(const std::string& self_exe, const std::string& path_env);

/// Stops the recorded daemon, if it is alive and still a daemon, and removes
/// the socket and pid files. Never fails.
void stopDaemon();

/// Starts a daemon and waits for its socket to accept connections.
Status startDaemon();

/// Starts `path run` detached: new session, standard streams closed.
std::optional<pid_t> osExec(const std::string& path);

/// True when `pid` names a live process (not a zombie).
bool processAlive(pid_t pid);
/// True when the process runs a daemon executable with "run" as argument,
/// directly or through an interpreter.
bool runsDaemonExecutable(pid_t pid);

}  // namespace kovra::daemon
