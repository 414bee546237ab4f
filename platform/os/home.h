// The home folder: where the registry store, logs, cache, history table and
// the run/ lock files live.
#pragma once

#include <string>

namespace trovane::platform {

// Full path of the running executable, from /proc/self/exe.
std::string ExecutablePath();

// Directory that holds the running executable.
std::string ExecutableDirectory();

// TROVANE_HOME when it is set and not empty, else the executable's
// directory. Read on every call, so a test may point it elsewhere. The folder
// is not created here.
std::string HomeFolder();

// Makes a relative TROVANE_HOME absolute (against the current directory),
// so that the home folder stays the same when the program changes its
// current directory. Called by main before anything else; main thread only.
void PinHomeFolder();

// The home folder's run/ directory for lock files of named objects, created
// with mode 0700 on first use. Returns an empty string and sets the last
// error when it cannot be created (ERROR_PATH_NOT_FOUND when "run" is not a
// folder) or belongs to another user (ERROR_ACCESS_DENIED), since a lock
// file that someone else can hold would let them block the engine.
std::string RunFolder();

}  // namespace trovane::platform
