// The one door through which a session starts a program (the web server's
// CGI programs). A client of the network chooses what such a program is
// given, so it never runs as the gateway's own account: the door names the
// unprivileged account the program runs as ("nobody" and "nogroup" when
// the caller names none), and the program's environment is what the caller
// gives and nothing of the gateway's (ChildProcess's contract). A service
// family cannot go around it: ChildProcess::Start takes a key only this
// door makes, and the C library's exec and spawn calls are poisoned in
// family code (platform/os/family_socket_poison.h).
//
// Threads: the session's own thread, the one that owns `process`.
#pragma once

#include "platform/os/child_process.h"

class CSession;

// Starts `options.program` for `session` as the account `options` names,
// or nobody. True once it runs; false with errno set as ChildProcess::Start
// leaves it, nothing running.
bool StartSessionProgram(CSession& session, trovane::platform::ChildProcess& process,
                         trovane::platform::ChildProcessOptions options);
