// The machine's own network configuration: the IPv4 addresses of its
// interfaces (getifaddrs) and what kind of link each interface is
// (/sys/class/net/<name>/type), in place of the TCP/IP keys of the registry
// that the gateway was designed to read.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/os/win_types.h"

namespace trovane::platform {

// One IPv4 address of one interface.
struct NetInterfaceAddress {
  std::string interface_name;  // "eth0", "lo", "ppp0", ...
  DWORD address = 0;           // host order
  bool up = false;             // the interface is administratively up
  bool loopback = false;
  // The interface is a network card or behaves as one (an Ethernet-type
  // link: a NIC, Wi-Fi, a bridge, a veth), not a point-to-point line, a
  // tunnel or the loopback.
  bool adapter = false;
};

// Appends every IPv4 address of every interface, in the system's order
// (an interface with two addresses gives two entries). Blocks briefly (a
// netlink query and a few small file reads). Any thread. FALSE with the
// last error set when the system's list cannot be read; `out` then holds
// nothing new.
bool GetNetInterfaceAddresses(std::vector<NetInterfaceAddress>& out);

// Replaces the system's list for the whole process (an empty function: the
// system's again). Tests only.
using NetInterfaceSource = std::function<bool(std::vector<NetInterfaceAddress>& out)>;
void SetNetInterfaceSourceForTesting(NetInterfaceSource source);

// TRUE for the ARPHRD link types that are network cards (Ethernet and
// IEEE 802 framing).
bool IsAdapterLinkType(int arphrd_type);

}  // namespace trovane::platform
