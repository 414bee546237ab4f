// The local control channel between a service's process and the programs
// that manage it (internal to service control): Unix stream sockets in the
// run/ folder carrying one line each way. A manager sends "control <n>" to
// run/<stem>.sock and reads "ok <status words>" or "error <code>"; a
// process being started reports "ok <pid>" or "fail <code>" to the
// handshake socket its starter named in the environment. Any process of
// the user can reach the sockets, so the receiving side checks every
// request itself. Functions may be called from any thread; they fail with
// -1 or false and errno set.
#pragma once

#include <chrono>
#include <string>

#include "platform/os/errors.h"
#include "platform/os/service_control.h"

namespace trovane::platform::service_detail {

// The environment a starter hands the service's process: the handshake
// socket's file name in run/, and the name of the service to run.
inline constexpr const char* kHandshakeEnv = "TROVANE_SERVICE_HANDSHAKE";
inline constexpr const char* kNameEnv = "TROVANE_SERVICE_NAME";

using SteadyTime = std::chrono::steady_clock;

// Milliseconds left until `deadline`, 0 once it passed: a poll time-out.
int MsUntil(SteadyTime::time_point deadline);

// A listening socket at run/`file` (a stale one left by a process that
// died is replaced), or a connection to one. A path too long for a socket
// address is reached through the folder's descriptor.
int ListenIn(const std::string& run, const std::string& file);
int ConnectIn(const std::string& run, const std::string& file);

// Sends all of `line`; false when the peer went away.
bool SendLine(int fd, const std::string& line);

// Reads one line (without its LF) of at most 256 bytes. False on time-out,
// end of stream or error; errno is ETIMEDOUT for a time-out.
bool ReadLine(int fd, std::string* line, int timeout_ms);

// The status as the "ok" answer to a control carries it.
std::string StatusWords(const SERVICE_STATUS& s);

// ERROR_SUCCESS when a service in `status` takes `control`; else why not.
DWORD ControlRefusal(DWORD control, const SERVICE_STATUS& status);

// Sends `line` to the handshake socket of the starter; nothing when it is
// gone.
void Report(const std::string& handshake, const std::string& line);

}  // namespace trovane::platform::service_detail
