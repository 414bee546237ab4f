// Debugger output: the trace lines of the service shell. There is no
// debugger to receive them, so they reach standard error while the program
// runs in the foreground (started by a user, not by the service manager)
// and are dropped otherwise.
#pragma once

// Hands `text` (which carries its own line end) to the debugger output.
// Any thread; a null text does nothing. Each text is written with one
// system call, so lines of different threads do not interleave.
void OutputDebugStringA(const char* text);

namespace trovane::platform {

// Switches the echo of debugger output to standard error on or off (off at
// start). The service dispatcher turns it on for a foreground run.
void SetDebugOutputToStderr(bool on);
bool DebugOutputToStderr();

}  // namespace trovane::platform
