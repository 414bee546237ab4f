// The number of descriptors the process may hold open (RLIMIT_NOFILE).
//
// Every client of the gateway costs descriptors (its socket, the server's
// socket), and the soft limit a Linux process
// starts with (1024 as a rule) is far below the hard limit the system
// grants it: a server raises its soft limit to the hard one as it starts.
#pragma once

#include <cstdint>

namespace trovane::platform {

// Raises the soft limit of open descriptors to the hard one (to the
// system's ceiling, /proc/sys/fs/nr_open, when the hard limit is
// unlimited). Returns the soft limit in force afterwards, which is the old
// one when it could not be raised; `before`, when given, gets the soft
// limit the process started with. Any thread; meant for the program's
// start, before its first socket.
std::uint64_t RaiseDescriptorLimit(std::uint64_t* before = nullptr);

// The soft limit of open descriptors in force now; 0 when it cannot be
// read. Any thread.
std::uint64_t CurrentDescriptorLimit();

}  // namespace trovane::platform
