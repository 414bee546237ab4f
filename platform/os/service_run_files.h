// The files of a running service in the home folder's run/ folder
// (internal to service control): the lock file run/<stem>.lock that its
// process holds for its whole life, and the status file run/<stem>.status
// with the last status it reported (one line of decimal numbers: state,
// accepted controls, Win32 exit code, service exit code, checkpoint, wait
// hint, process id). <stem> is FileStem(name). Every function may be called
// from any thread and from any process of the user; failures read as "no
// file" (false, -1, or the stopped status), and errno is left as the call
// that failed set it.
#pragma once

#include <string>

#include "platform/os/errors.h"
#include "platform/os/service_control.h"

namespace trovane::platform::service_detail {

// The file-name form of a service name: lower case (names ignore case),
// with every byte that is not a letter, digit, '-', '_' or '.' escaped,
// and ".svc" appended.
std::string FileStem(const std::string& name);

// run/<stem><suffix>; "" when the run folder cannot be made.
std::string RunPath(const std::string& name, const char* suffix);

// Whether a process holds the service's lock, that is, lives.
bool LockHeld(const std::string& name);

// Takes the service's lock file for this process, waiting up to `wait_ms`
// for a predecessor on its way out: the sign, for every reader, that the
// service's process lives. The descriptor to keep open (closing it frees
// the lock), or -1 when another process holds it.
int TakeServiceLock(const std::string& name, int wait_ms);

// Replaces the status file in one step, so a reader sees the old line or
// the new one, never a part.
bool WriteStatusFile(const std::string& name, const SERVICE_STATUS_PROCESS& s);

// The status every reader sees: the status file's, unless the lock is
// free, in which case the service is stopped (recorded with
// ERROR_PROCESS_ABORTED when it ended without reporting so); never started
// without a file.
SERVICE_STATUS_PROCESS CurrentStatus(const std::string& name);

SERVICE_STATUS StatusOf(const SERVICE_STATUS_PROCESS& s);

}  // namespace trovane::platform::service_detail
