// Directories: the one call the system's code needs, making a folder for
// its logs and audit files.
#pragma once

#include "platform/os/win_types.h"

// Creates the directory `path` (mode 0755; its parent must exist).
// `security_attributes` is taken for the callers' sake and must be null.
// FALSE with the last error set when it cannot be made: ERROR_ALREADY_EXISTS
// when something of that name exists, ERROR_PATH_NOT_FOUND for a missing
// parent, ERROR_ACCESS_DENIED, and so on. Any thread.
BOOL CreateDirectory(const char* path, void* security_attributes);
