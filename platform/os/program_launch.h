// Starting a program that runs on its own (the scheduler's "Execute
// commandline"): no shell, so nothing in the arguments is interpreted; its
// standard input, output and error on /dev/null; no descriptor of this
// process left open in it. The program is looked up on PATH when its name
// holds no slash. Nobody waits for it: a reaper of its own collects it when
// it ends, so no zombie is left. Any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace trovane::platform {

// Starts `argv[0]` with the arguments `argv`. The process id once it was
// started; -1 with errno set when `argv` is empty or it could not be started
// (ENOENT, EACCES, ...: the program did not run).
pid_t LaunchDetachedProgram(const std::vector<std::string>& argv);

}  // namespace trovane::platform
