// Which way the system would send a datagram: the interface the main
// routing decision picks towards an address, asked of the kernel by
// netlink (RTM_GETROUTE) without sending anything.
#pragma once

#include <vector>

#include "platform/os/win_types.h"

namespace trovane::platform {

// Fills `out` (emptied first) with the IPv4 addresses (host order) of the
// interface by which the system routes a datagram to `destination` sent
// from the local address `source` (0: any). FALSE when there is no route or
// the kernel gave no answer within a short deadline. Blocks for one netlink
// round trip and one read of the interface list. Any thread.
bool RouteInterfaceAddresses(DWORD destination, DWORD source, std::vector<DWORD>& out);

}  // namespace trovane::platform
