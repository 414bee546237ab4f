// Copying a registry tree: every key and value below one key into another,
// used where a configuration is carried over from an older tree.
#pragma once

#include "platform/os/registry.h"
#include "platform/os/win_types.h"

// Copies the keys and values below `from_path` (below `from_root`) into
// `to_path` (below `to_root`), creating the keys that are missing there. A
// value that the destination already has is kept as it is, so what is
// there wins over what is carried across. The source is only read. The
// whole copy is one registry transaction: it is stored completely or not
// at all. Returns ERROR_SUCCESS, ERROR_FILE_NOT_FOUND when the source key
// does not exist, or the first error met. Any thread.
LONG CopyRegTreeKeepingExisting(HKEY from_root, const char* from_path, HKEY to_root,
                                const char* to_path);
