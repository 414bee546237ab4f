#include "platform/os/net_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/os/errors.h"

namespace trovane::platform {

namespace {

std::atomic<NetInterfaceSource*> g_source{nullptr};

// The link type sysfs gives for `name`, or -1 when it cannot be read (no
// sysfs, or one mounted for another network namespace).
int SysfsLinkType(const std::string& name) {
  // A name with a slash or a leading dot could leave the folder.
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) return -1;
  std::ifstream in("/sys/class/net/" + name + "/type");
  int type = -1;
  if (!(in >> type)) return -1;
  return type;
}

// The names of the interfaces that carry a default route (destination and
// mask 0.0.0.0, route up) in the routing table of this process's network
// namespace. Empty when the table cannot be read: then no interface is
// taken for the way out on that ground alone.
std::set<std::string> DefaultRouteInterfaces() {
  std::set<std::string> names;
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // the column headings
  constexpr unsigned kRouteUp = 0x1;  // RTF_UP
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> name >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask))
      continue;
    const unsigned long flag_bits = std::strtoul(flags.c_str(), nullptr, 16);
    if (destination == "00000000" && mask == "00000000" && (flag_bits & kRouteUp) != 0)
      names.insert(name);
  }
  return names;
}

bool SystemList(std::vector<NetInterfaceAddress>& out) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  // The packet entries carry the link type too: the answer when sysfs has
  // none for a name.
  std::map<std::string, int> packet_types;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET || i->ifa_name == nullptr)
      continue;
    packet_types[i->ifa_name] = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr)->sll_hatype;
  }
  const std::set<std::string> default_route = DefaultRouteInterfaces();
  std::map<std::string, int> types;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_name == nullptr)
      continue;
    NetInterfaceAddress entry;
    entry.interface_name = i->ifa_name;
    entry.address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    if (i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == AF_INET) {
      entry.netmask =
          ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    }
    entry.up = (i->ifa_flags & IFF_UP) != 0;
    entry.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    // An alias such as "eth0:1" is a second address of its card.
    const std::string device = entry.interface_name.substr(0, entry.interface_name.find(':'));
    auto known = types.find(device);
    if (known == types.end()) {
      int type = SysfsLinkType(device);
      if (type < 0) {
        auto p = packet_types.find(device);
        type = p != packet_types.end() ? p->second : -1;
      }
      known = types.emplace(device, type).first;
    }
    entry.adapter = !entry.loopback && IsAdapterLinkType(known->second);
    entry.default_route = default_route.count(device) != 0;
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return true;
}

class SystemSource : public NetInterfaceSource {
 public:
  bool ListAddresses(std::vector<NetInterfaceAddress>& out) override { return SystemList(out); }
};

}  // namespace

bool IsAdapterLinkType(int arphrd_type) {
  return arphrd_type == ARPHRD_ETHER || arphrd_type == ARPHRD_IEEE802;
}

NetInterfaceSource& SystemNetInterfaces() {
  static SystemSource* system = new SystemSource;  // outlives every caller
  return *system;
}

void SetNetInterfaceSourceForTesting(NetInterfaceSource* source) { g_source.store(source); }

bool GetNetInterfaceAddresses(std::vector<NetInterfaceAddress>& out) {
  NetInterfaceSource* installed = g_source.load();
  NetInterfaceSource& source = installed != nullptr ? *installed : SystemNetInterfaces();
  std::vector<NetInterfaceAddress> found;
  if (!source.ListAddresses(found)) return false;
  out.insert(out.end(), found.begin(), found.end());
  return true;
}

}  // namespace trovane::platform
