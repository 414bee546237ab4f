// Files by name: deleting one, asking whether one exists and listing a
// directory's files, the calls the cache needs besides CFile.
#pragma once

#include <string>
#include <vector>

#include "platform/os/win_types.h"

// Deletes the file `path`. FALSE with the last error set when it cannot be
// deleted (ERROR_FILE_NOT_FOUND for a missing file, ERROR_ACCESS_DENIED, and
// so on). Any thread.
BOOL DeleteFile(const char* path);

// TRUE when `path` names an existing regular file. Any thread.
BOOL FileExists(const char* path);

// The names (without the directory) of the regular files in `directory`, in
// no particular order, into `names` (replacing what it held). Directories,
// symbolic links and every other kind are left out, so a caller that
// deletes what it lists deletes only files of that directory itself. FALSE
// with the last error set when the directory cannot be read. Any thread.
BOOL ListFiles(const char* directory, std::vector<std::string>& names);
