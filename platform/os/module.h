// The running program: the file it was started from and its current
// directory, the two things the program entry needs of the process.
#pragma once

#include "platform/os/win_types.h"

// Copies the full path of the running executable (`module` must be nullptr:
// the program itself) into `buffer` of `size` bytes with its NUL. Returns
// the path's length; a path that does not fit is cut to size - 1
// characters, `size` is returned and the last error is
// ERROR_INSUFFICIENT_BUFFER. 0 with the last error on failure. Any thread.
DWORD GetModuleFileNameA(void* module, char* buffer, DWORD size);

// Makes `path` the process's current directory, against which every
// relative path of the program is resolved. FALSE with the last error
// (ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ...) when it cannot be
// entered. Changes it for every thread, so main calls it before others run.
BOOL SetCurrentDirectoryA(const char* path);
