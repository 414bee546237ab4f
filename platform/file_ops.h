// Files by name: deleting one and asking whether one exists, the two calls
// the cache needs besides CFile.
#pragma once

#include "platform/win_types.h"

// Deletes the file `path`. FALSE with the last error set when it cannot be
// deleted (ERROR_FILE_NOT_FOUND for a missing file, ERROR_ACCESS_DENIED, and
// so on). Any thread.
BOOL DeleteFile(const char* path);

// TRUE when `path` names an existing regular file. Any thread.
BOOL FileExists(const char* path);
