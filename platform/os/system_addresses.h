// The IPv4 addresses this computer has on its interfaces, as a set kept
// current with the system's own reports of address and link changes
// (rtnetlink), so that asking whether an address is one of them costs no
// system call; and a count of every such report and of every IPv4 route
// report, so that what is derived from the network configuration (which
// interface carries the default route) can be looked at again when it
// may have changed.
//
// The set is read once, on first use, and read again whenever the kernel
// reports an address added or removed or a link going up or down; each read
// builds a new set aside and swaps it in whole under a lock held only for
// the swap or one search, so a reader never waits for a read under way. A thread of its own, started on first
// use and never stopped, listens for the reports. A change is seen as soon
// as that thread has read the list again, a matter of microseconds after
// the kernel made it. Where the reports cannot be had (no netlink socket),
// every question is answered by the system afresh, as a bind would.
#pragma once

#include <cstdint>

#include "platform/os/win_types.h"

namespace trovane::platform {

// Whether `address` (host order) is an address of one of this computer's
// interfaces, up or down (the system delivers a connection or datagram sent
// to either to this computer). Loopback and 0.0.0.0/8 count only when an interface holds them
// (callers that treat all of 127/8 as this computer test that themselves).
// Any thread; never blocks on the set's refresh.
bool IsSystemAddress(DWORD address);

// Whether `address` (host order) is the directed broadcast of the subnet of
// one of this computer's interface addresses (a /31 or /32 has none): a
// datagram sent there reaches this computer, and every machine of that
// subnet, as one the computer itself sent. Any thread; from the same set.
bool IsSystemBroadcastAddress(DWORD address);

// How many times the set has been read so far (1 after the first read):
// lets a test wait until a change it made has been seen. Any thread.
std::uint64_t SystemAddressGeneration();

// How many batches of reports of an address, link or IPv4 route change
// (a default route added, removed or moved included) the watch has taken
// in; 0 where no reports can be had. A caller that compares it with the
// value it saw before it last read the configuration knows whether it must
// read again; the address set is current by the time the count moves. Any
// thread; never blocks.
std::uint64_t NetworkChangeGeneration();

}  // namespace trovane::platform
