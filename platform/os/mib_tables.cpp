#include "platform/os/mib_tables.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "platform/os/errors.h"

namespace trovane::platform {

namespace {

std::atomic<MibTables*> g_tables{nullptr};

bool Fail(int error) {
  errno = error;
  SetLastErrorFromErrno();
  return false;
}

// The first word of a small sysfs file, or "" when it cannot be read (a
// virtual link has no speed, for example).
std::string SysValue(const MibRoots& roots, const std::string& name, const char* file) {
  std::ifstream in(roots.sys_class_net + "/" + name + "/" + file);
  std::string word;
  if (!(in >> word)) return "";
  return word;
}

unsigned long long Number(const std::string& text, int base = 10) {
  if (text.empty()) return 0;
  return std::strtoull(text.c_str(), nullptr, base);
}

// The kernel prints a network-order address as the hex of its in-memory
// word; the host-order value is that word through ntohl.
DWORD KernelHexAddress(const std::string& hex) {
  return ntohl(static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16)));
}

bool SafeName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

int IfIndexOf(const MibRoots& roots, const std::string& name) {
  if (!SafeName(name)) return 0;
  return static_cast<int>(Number(SysValue(roots, name, "ifindex")));
}

void ParsePhysAddress(const std::string& text, MibInterfaceRow& row) {
  row.ifPhysAddressLength = 0;
  std::istringstream in(text);
  std::string byte;
  while (std::getline(in, byte, ':') && row.ifPhysAddressLength < kMibMaxPhysAddress) {
    row.ifPhysAddress[row.ifPhysAddressLength++] = static_cast<BYTE>(Number(byte, 16));
  }
  // The loopback and point-to-point links have an all-zero or no address:
  // the MIB shows them with none.
  if (std::all_of(row.ifPhysAddress, row.ifPhysAddress + row.ifPhysAddressLength,
                  [](BYTE b) { return b == 0; }))
    row.ifPhysAddressLength = 0;
}

}  // namespace

DWORD MibTcpStateFromKernel(int kernel_state) {
  switch (kernel_state) {
    case 1: return kMibTcpEstablished;   // TCP_ESTABLISHED
    case 2: return kMibTcpSynSent;       // TCP_SYN_SENT
    case 3: return kMibTcpSynReceived;   // TCP_SYN_RECV
    case 4: return kMibTcpFinWait1;      // TCP_FIN_WAIT1
    case 5: return kMibTcpFinWait2;      // TCP_FIN_WAIT2
    case 6: return kMibTcpTimeWait;      // TCP_TIME_WAIT
    case 7: return kMibTcpClosed;        // TCP_CLOSE
    case 8: return kMibTcpCloseWait;     // TCP_CLOSE_WAIT
    case 9: return kMibTcpLastAck;       // TCP_LAST_ACK
    case 10: return kMibTcpListen;       // TCP_LISTEN
    case 11: return kMibTcpClosing;      // TCP_CLOSING
    case 12: return kMibTcpSynReceived;  // TCP_NEW_SYN_RECV: a request socket
    default: return kMibTcpClosed;
  }
}

DWORD MibOperStatusFromFlags(unsigned flags) {
  const unsigned both = IFF_UP | IFF_RUNNING;
  return (flags & both) == both ? kMibIfOperUp : kMibIfOperDown;
}

DWORD MibIfTypeFromLinkType(int arphrd_type) {
  switch (arphrd_type) {
    case ARPHRD_ETHER:
    case ARPHRD_EETHER:
    case ARPHRD_IEEE802: return kMibIfTypeEthernetCsmacd;
    case ARPHRD_LOOPBACK: return kMibIfTypeSoftwareLoopback;
    case ARPHRD_PPP: return kMibIfTypePpp;
    default: return kMibIfTypeOther;
  }
}

bool MibTables::Open() {
  if (roots_.unavailable) return Fail(ENOENT);
  if (::access((roots_.net + "/dev").c_str(), R_OK) != 0) return Fail(errno);
  return true;
}

bool MibTables::ReadInterfaces(std::vector<MibInterfaceRow>& out) {
  if (roots_.unavailable) return Fail(ENOENT);
  std::ifstream in(roots_.net + "/dev");
  if (!in) return Fail(ENOENT);
  std::vector<MibInterfaceRow> rows;
  std::string line;
  // Two heading lines, then "name: rx bytes packets errs drop fifo frame
  // compressed multicast tx bytes packets errs drop fifo colls carrier
  // compressed".
  for (int i = 0; i < 2 && std::getline(in, line); ++i) {
  }
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    std::istringstream fields(line.substr(colon + 1));
    unsigned long long v[16] = {};
    for (unsigned long long& f : v) fields >> f;
    if (!fields && !fields.eof()) continue;
    MibInterfaceRow row;
    row.ifIndex = static_cast<DWORD>(IfIndexOf(roots_, name));
    if (row.ifIndex == 0) continue;  // gone between the two reads
    row.ifDescr = name;
    row.ifType = MibIfTypeFromLinkType(static_cast<int>(Number(SysValue(roots_, name, "type"))));
    row.ifMtu = static_cast<DWORD>(Number(SysValue(roots_, name, "mtu")));
    const std::string speed = SysValue(roots_, name, "speed");
    // Mb/s, or -1 for a link that does not know; the gauge stops at 2^32-1.
    if (!speed.empty() && speed[0] != '-') {
      row.ifSpeed = static_cast<DWORD>(std::min<unsigned long long>(Number(speed) * 1000000ull,
                                                                     0xFFFFFFFFull));
    }
    ParsePhysAddress(SysValue(roots_, name, "address"), row);
    unsigned flags = static_cast<unsigned>(Number(SysValue(roots_, name, "flags"), 16));
    // sysfs flags hold what was configured; whether the link runs is its
    // operational state ("unknown" for links without carrier reporting,
    // the loopback among them).
    const std::string oper = SysValue(roots_, name, "operstate");
    if (oper == "up" || oper == "unknown") flags |= IFF_RUNNING;
    else flags &= ~static_cast<unsigned>(IFF_RUNNING);
    row.ifOperStatus = MibOperStatusFromFlags(flags);
    row.ifInOctets = MibCounter32(v[0]);
    row.ifInUcastPkts = MibCounter32(v[1] - std::min(v[1], v[7]));
    row.ifInNUcastPkts = MibCounter32(v[7]);
    row.ifInDiscards = MibCounter32(v[3]);
    row.ifInErrors = MibCounter32(v[2]);
    row.ifOutOctets = MibCounter32(v[8]);
    row.ifOutUcastPkts = MibCounter32(v[9]);
    row.ifOutDiscards = MibCounter32(v[11]);
    row.ifOutErrors = MibCounter32(v[10]);
    row.ifOutQLen = static_cast<DWORD>(Number(SysValue(roots_, name, "tx_queue_len")));
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(),
            [](const MibInterfaceRow& a, const MibInterfaceRow& b) { return a.ifIndex < b.ifIndex; });
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [](const MibInterfaceRow& a, const MibInterfaceRow& b) {
                           return a.ifIndex == b.ifIndex;
                         }),
             rows.end());
  out = std::move(rows);
  return true;
}

bool MibTables::ReadAddresses(std::vector<MibAddressRow>& out) {
  if (roots_.unavailable) return Fail(ENOENT);
  std::map<DWORD, MibAddressRow> rows;  // one row per address, in its order
  auto add = [&rows](DWORD address, DWORD if_index, DWORD mask) {
    MibAddressRow row;
    row.ipAdEntAddr = address;
    row.ipAdEntIfIndex = if_index;
    row.ipAdEntNetMask = mask;
    rows.emplace(address, row);
  };
  if (roots_.fixture) {
    std::ifstream in(roots_.net + "/if_inet4");
    if (!in) return Fail(ENOENT);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      DWORD if_index = 0;
      std::string cidr;
      if (!(fields >> if_index >> cidr)) continue;
      const size_t slash = cidr.find('/');
      in_addr a{};
      if (::inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &a) != 1) continue;
      const int prefix = slash == std::string::npos ? 32 : std::atoi(cidr.c_str() + slash + 1);
      const DWORD mask = prefix <= 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1);
      add(ntohl(a.s_addr), if_index, mask);
    }
  } else {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      SetLastErrorFromErrno();
      return false;
    }
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_name == nullptr)
        continue;
      const DWORD mask = i->ifa_netmask == nullptr
                             ? 0
                             : ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
      add(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr),
          ::if_nametoindex(i->ifa_name), mask);
    }
    ::freeifaddrs(list);
  }
  out.clear();
  for (auto& [address, row] : rows) out.push_back(row);
  return true;
}

bool MibTables::ReadTcpConnections(std::vector<MibTcpRow>& out) {
  if (roots_.unavailable) return Fail(ENOENT);
  std::ifstream in(roots_.net + "/tcp");
  if (!in) return Fail(ENOENT);
  std::vector<MibTcpRow> rows;
  std::string line;
  std::getline(in, line);  // heading
  // "sl: local:port remote:port st ...", addresses and ports in hex.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    const size_t lc = local.find(':'), rc = remote.find(':');
    if (lc == std::string::npos || rc == std::string::npos) continue;
    MibTcpRow row;
    row.tcpConnState = MibTcpStateFromKernel(static_cast<int>(Number(state, 16)));
    row.tcpConnLocalAddress = KernelHexAddress(local.substr(0, lc));
    row.tcpConnLocalPort = static_cast<DWORD>(Number(local.substr(lc + 1), 16));
    row.tcpConnRemAddress = KernelHexAddress(remote.substr(0, rc));
    row.tcpConnRemPort = static_cast<DWORD>(Number(remote.substr(rc + 1), 16));
    rows.push_back(row);
  }
  auto key = [](const MibTcpRow& r) {
    return std::tie(r.tcpConnLocalAddress, r.tcpConnLocalPort, r.tcpConnRemAddress, r.tcpConnRemPort);
  };
  std::stable_sort(rows.begin(), rows.end(),
                   [&key](const MibTcpRow& a, const MibTcpRow& b) { return key(a) < key(b); });
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [&key](const MibTcpRow& a, const MibTcpRow& b) { return key(a) == key(b); }),
             rows.end());
  out = std::move(rows);
  return true;
}

bool MibTables::ReadRoutes(std::vector<MibRouteRow>& out) {
  if (roots_.unavailable) return Fail(ENOENT);
  std::ifstream in(roots_.net + "/route");
  if (!in) return Fail(ENOENT);
  // ipRouteTable has one row per destination: of the kernel's routes to one
  // destination (other masks or metrics) the one with the lowest metric,
  // the first listed on a tie.
  std::map<DWORD, MibRouteRow> rows;
  std::map<std::string, DWORD> indexes;
  std::string line;
  std::getline(in, line);  // "Iface Destination Gateway Flags RefCnt Use Metric Mask ..."
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> name >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    auto known = indexes.find(name);
    if (known == indexes.end())
      known = indexes.emplace(name, static_cast<DWORD>(IfIndexOf(roots_, name))).first;
    MibRouteRow row;
    row.ipRouteDest = KernelHexAddress(dest);
    row.ipRouteIfIndex = known->second;
    row.ipRouteMetric1 = static_cast<DWORD>(Number(metric));
    row.ipRouteNextHop = KernelHexAddress(gateway);
    const unsigned route_flags = static_cast<unsigned>(Number(flags, 16));
    row.ipRouteType = (route_flags & 0x2) != 0 ? kMibRouteTypeIndirect : kMibRouteTypeDirect;  // RTF_GATEWAY
    row.ipRouteMask = KernelHexAddress(mask);
    auto [at, added] = rows.emplace(row.ipRouteDest, row);
    if (!added && row.ipRouteMetric1 < at->second.ipRouteMetric1) at->second = row;
  }
  out.clear();
  for (auto& [dest, row] : rows) out.push_back(row);
  return true;
}

MibTables& CurrentMibTables() {
  static MibTables system{MibRoots{}};
  MibTables* installed = g_tables.load();
  return installed != nullptr ? *installed : system;
}

void SetMibTablesForTesting(MibTables* tables) { g_tables.store(tables); }

}  // namespace trovane::platform
