// Programs that a session starts and talks to over a connected socket (the
// web server's CGI programs): fork and exec, never a shell.
//
// The child gets the socket as its standard input, output and error, and
// no other descriptor of this process; its environment is the caller's
// variables and nothing of this process's own (a program a client can start
// learns nothing of the gateway's home or search path); its folder is the
// one the caller names; its account is the one the caller names when this
// process is root; its signal mask and dispositions are the defaults. Only
// async-signal-safe calls run between fork and exec, so any thread may
// start one while other threads run.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/os/sockets.h"

class ProgramDoor;          // engine/program_door.cpp
struct ChildProcessTestKey;  // test_support/child_process_test_key.h

namespace trovane::platform {

// Proof that a program is started through the engine's door
// (engine/program_door.h), which chooses the account it runs as: only that
// door and the tests make one, so a service family cannot start a program
// of its own, whatever it names.
class ChildProcessKey {
 public:
  ChildProcessKey(const ChildProcessKey&) = default;

 private:
  constexpr ChildProcessKey() {}
  friend class ::ProgramDoor;
  friend struct ::ChildProcessTestKey;
};

struct ChildProcessOptions {
  std::string program;                // an absolute path, run as it is (no search, no shell)
  std::vector<std::string> arguments; // after argv[0], which is `program`
  // The child's whole environment (a name without '=' and NUL; others are
  // left out).
  std::vector<std::pair<std::string, std::string>> variables;
  // The account the program runs as when this process is root: the user's
  // id, the group's id and no other group. Both names must resolve, or the
  // start fails (ENOENT) and nothing runs. Ignored when this process is not
  // root, whose own account gives the program nothing more; "" leaves a
  // root process's account as it is; a named account that is root's own
  // (user id or group id 0) is refused (EPERM).
  std::string user;
  std::string group;
  std::string working_directory;      // "" keeps this process's folder
  SOCKET stdio = INVALID_SOCKET;      // a connected socket of the socket layer
};

// One started program. The object owns the process: destroying it (or
// Kill) ends a program that still runs and reaps it, so no child is left as
// a zombie. One thread uses an object at a time.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts the program. True once it runs (exec succeeded); false with
  // errno set when the socket is not one of the layer's, the fork failed
  // or exec failed (ENOENT, EACCES, ...), in which case nothing is left
  // running. The caller still owns `options.stdio` and closes its copy when
  // the child has it. Fails with EBUSY while a program of this object runs.
  bool Start(ChildProcessKey key, const ChildProcessOptions& options);

  // Whether the program has been started and has not yet ended (a program
  // that ended is reaped here).
  bool Running();
  // Ends the program (SIGKILL) when it runs, and reaps it. Safe to call
  // again and on an object that never started one.
  void Kill();
  // The process id, -1 when none was started or it has been reaped.
  pid_t Pid() const { return pid_; }
  // The exit status waitpid gave once the program was reaped, else -1.
  int ExitStatus() const { return status_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace trovane::platform
