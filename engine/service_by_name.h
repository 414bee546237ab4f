// Service operations by name for the command line: each opens the service
// manager with all access, does one thing and closes every handle it
// opened. FALSE when the manager or the service cannot be opened, with the
// last error of the call that failed.
#pragma once

#include "platform/os/win_types.h"

// TRUE when the service opens for reading its configuration.
BOOL IsServiceInstalledByName(const char* name);
// The result of deleting it.
BOOL DeleteServiceByName(const char* name);
// TRUE when the stop was sent or the service was not running; does not wait
// for it to stop.
BOOL StopServiceByName(const char* name);
// TRUE when it was started or was running already.
BOOL StartServiceByName(const char* name);
