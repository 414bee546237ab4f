// The process's heap after a burst.
//
// A crowd of sessions, each on its own thread, spreads its allocations over
// many of the C library's arenas; when the crowd has gone the memory it
// freed stays mapped in them, and the gateway would keep the size of its
// largest burst for the rest of its life. The engine hands it back from
// its housekeeping tick.
#pragma once

#include <cstddef>

namespace trovane::platform {

// Gives the free pages of every heap arena back to the system (the blocks
// still in use stay where they are). Any thread; it takes each arena's lock
// in turn, briefly, so it is meant for a housekeeping pass, not for every
// request.
void ReturnFreeMemory();

// The process's resident memory in bytes (0 when it cannot be read).
std::size_t ResidentMemory();

}  // namespace trovane::platform
