// Directories: making a folder for logs, audit files and the history
// table.
#pragma once

#include <string>

#include "platform/os/win_types.h"

// Creates the directory `path` (mode 0755; its parent must exist).
// `security_attributes` is taken for the callers' sake and must be null.
// FALSE with the last error set when it cannot be made: ERROR_ALREADY_EXISTS
// when something of that name exists, ERROR_PATH_NOT_FOUND for a missing
// parent, ERROR_ACCESS_DENIED, and so on. Any thread.
BOOL CreateDirectory(const char* path, void* security_attributes);

namespace trovane::platform {

// Makes the folder `path` when it is missing (its parent must exist) and
// checks that what is there is a folder; nothing else of that name is
// touched. false with `error` set to the system's text of the failure when
// it cannot be made (a file of that name gives "File exists"), or to "it is
// not a folder" when the check after making it fails. Any thread.
bool EnsureFolder(const std::string& path, std::string& error);

}  // namespace trovane::platform
