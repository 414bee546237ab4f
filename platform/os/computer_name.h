// This computer's own name.
#pragma once

#include "platform/os/win_types.h"

// The name as the network knows it: the host name up to its
// first dot, upper-cased, cut to 15 characters (the length of a NetBIOS
// name). `size` holds the buffer's size in characters and gets the name's
// length without its NUL; a buffer too small gives FALSE with
// ERROR_INSUFFICIENT_BUFFER and the needed size (with the NUL) in `size`. Any
// thread.
BOOL GetComputerNameA(char* buffer, DWORD* size);
