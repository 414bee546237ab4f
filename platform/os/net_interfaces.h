// The machine's own network configuration: the IPv4 addresses of its
// interfaces (getifaddrs) and what kind of link each interface is
// (/sys/class/net/<name>/type), and which of them carries a default route
// (/proc/net/route), in place of the TCP/IP keys of the registry that the
// gateway was designed to read.
#pragma once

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
  // The interface carries a default route of the main routing table: the
  // machine's way to the Internet, whatever its address looks like (a
  // gateway behind an ISP's router has a private address there too).
  bool default_route = false;
  // The subnet's mask (host order); 0 when the system gave none.
  DWORD netmask = 0;
};

// Where GetNetInterfaceAddresses gets its list: the system's (getifaddrs
// and sysfs) unless a test has installed another. May be called from any
// thread at once.
class NetInterfaceSource {
 public:
  NetInterfaceSource() = default;
  NetInterfaceSource(const NetInterfaceSource&) = delete;
  NetInterfaceSource& operator=(const NetInterfaceSource&) = delete;
  virtual ~NetInterfaceSource() = default;

  // Fills `out` (empty on entry) with every IPv4 address of every
  // interface. FALSE, with the last error set, when the list cannot be read.
  virtual bool ListAddresses(std::vector<NetInterfaceAddress>& out) = 0;
};

// The system's list; lives as long as the process.
NetInterfaceSource& SystemNetInterfaces();

// Installs `source` for the whole process (nullptr: the system's again).
// The caller keeps ownership and restores the system's before it destroys
// the source. Tests only.
void SetNetInterfaceSourceForTesting(NetInterfaceSource* source);

// Forwards every call to `target`, which must outlive it.
class NetInterfaceSourceWrapper : public NetInterfaceSource {
 public:
  explicit NetInterfaceSourceWrapper(NetInterfaceSource& target) : target_(target) {}
  bool ListAddresses(std::vector<NetInterfaceAddress>& out) override {
    return target_.ListAddresses(out);
  }

 protected:
  NetInterfaceSource& target() const { return target_; }

 private:
  NetInterfaceSource& target_;
};

// Appends every IPv4 address of every interface, in the system's order
// (an interface with two addresses gives two entries), each with whether
// its interface carries a default route. Blocks briefly (a netlink query
// and a few small file reads). Any thread. FALSE with the
// last error set when the list cannot be read; `out` then holds nothing new.
bool GetNetInterfaceAddresses(std::vector<NetInterfaceAddress>& out);

// TRUE for the ARPHRD link types that are network cards (Ethernet and
// IEEE 802 framing).
bool IsAdapterLinkType(int arphrd_type);

}  // namespace trovane::platform
