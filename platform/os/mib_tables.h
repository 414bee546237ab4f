// The machine's MIB-II tables (RFC 1213) as Linux shows them: the
// interfaces (ifTable), their IPv4 addresses (ipAddrTable), the TCP
// connections (tcpConnTable) and the IPv4 routes (ipRouteTable), each row
// with its MIB values already converted (MIB type codes and states, 32-bit
// counters that wrap, addresses in host order).
//
// Where the rows come from: the interfaces from <net>/dev (the traffic
// counters) and <sys>/<name>/{ifindex,type,mtu,speed,address,flags,
// operstate,tx_queue_len}; the TCP connections from <net>/tcp; the routes
// from <net>/route; the addresses from getifaddrs, or, for a fixture
// folder, from <net>/if_inet4 (lines "ifindex address/prefix name", a test
// file the kernel does not have). <net> is /proc/thread-self/net and <sys>
// /sys/class/net unless MibRoots names other folders, so that tests read
// fixture files and a thread in a network namespace of its own sees that
// namespace's connections and routes.
//
// Threads: every function may be called from any thread at once; nothing is
// cached between calls, so each read is a fresh look at the system (a few
// small file reads). Failures are reported by the result (FALSE, with the
// last error set); nothing throws except std::bad_alloc.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/os/win_types.h"

namespace trovane::platform {

// MIB-II codes used by the rows.
inline constexpr DWORD kMibIfTypeOther = 1;
inline constexpr DWORD kMibIfTypeEthernetCsmacd = 6;
inline constexpr DWORD kMibIfTypePpp = 23;
inline constexpr DWORD kMibIfTypeSoftwareLoopback = 24;
inline constexpr DWORD kMibIfOperUp = 1;
inline constexpr DWORD kMibIfOperDown = 2;
inline constexpr DWORD kMibTcpClosed = 1;
inline constexpr DWORD kMibTcpListen = 2;
inline constexpr DWORD kMibTcpSynSent = 3;
inline constexpr DWORD kMibTcpSynReceived = 4;
inline constexpr DWORD kMibTcpEstablished = 5;
inline constexpr DWORD kMibTcpFinWait1 = 6;
inline constexpr DWORD kMibTcpFinWait2 = 7;
inline constexpr DWORD kMibTcpCloseWait = 8;
inline constexpr DWORD kMibTcpLastAck = 9;
inline constexpr DWORD kMibTcpClosing = 10;
inline constexpr DWORD kMibTcpTimeWait = 11;
inline constexpr DWORD kMibRouteTypeDirect = 3;
inline constexpr DWORD kMibRouteTypeIndirect = 4;
inline constexpr DWORD kMibRouteProtoLocal = 2;
// A route metric the system does not use.
inline constexpr DWORD kMibRouteMetricUnused = 0xFFFFFFFFu;

inline constexpr size_t kMibMaxPhysAddress = 10;

struct MibInterfaceRow {
  DWORD ifIndex = 0;
  std::string ifDescr;  // the interface's name ("eth0", "lo")
  DWORD ifType = kMibIfTypeOther;
  DWORD ifMtu = 0;
  DWORD ifSpeed = 0;  // bits per second; 0 when the link does not say
  BYTE ifPhysAddress[kMibMaxPhysAddress] = {};
  DWORD ifPhysAddressLength = 0;
  DWORD ifOperStatus = kMibIfOperDown;
  DWORD ifLastChange = 0;
  DWORD ifInOctets = 0;
  DWORD ifInUcastPkts = 0;
  DWORD ifInNUcastPkts = 0;
  DWORD ifInDiscards = 0;
  DWORD ifInErrors = 0;
  DWORD ifInUnknownProtos = 0;
  DWORD ifOutOctets = 0;
  DWORD ifOutUcastPkts = 0;
  DWORD ifOutNUcastPkts = 0;
  DWORD ifOutDiscards = 0;
  DWORD ifOutErrors = 0;
  DWORD ifOutQLen = 0;
};

struct MibAddressRow {
  DWORD ipAdEntAddr = 0;  // host order, as every address below
  DWORD ipAdEntIfIndex = 0;
  DWORD ipAdEntNetMask = 0;
  DWORD ipAdEntBcastAddr = 1;  // the low bit of the broadcast address
  DWORD ipAdEntReasmMaxSize = 65535;
};

struct MibTcpRow {
  DWORD tcpConnState = kMibTcpClosed;
  DWORD tcpConnLocalAddress = 0;
  DWORD tcpConnLocalPort = 0;
  DWORD tcpConnRemAddress = 0;
  DWORD tcpConnRemPort = 0;
};

struct MibRouteRow {
  DWORD ipRouteDest = 0;
  DWORD ipRouteIfIndex = 0;
  DWORD ipRouteMetric1 = 0;
  DWORD ipRouteMetric2 = kMibRouteMetricUnused;
  DWORD ipRouteMetric3 = kMibRouteMetricUnused;
  DWORD ipRouteMetric4 = kMibRouteMetricUnused;
  DWORD ipRouteNextHop = 0;
  DWORD ipRouteType = kMibRouteTypeDirect;
  DWORD ipRouteProto = kMibRouteProtoLocal;
  DWORD ipRouteAge = 0;
  DWORD ipRouteMask = 0;
  DWORD ipRouteMetric5 = kMibRouteMetricUnused;
};

// Where the tables are read. The defaults are the system's own.
struct MibRoots {
  std::string net = "/proc/thread-self/net";
  std::string sys_class_net = "/sys/class/net";
  // TRUE when `net` is a fixture folder: the addresses then come from its
  // if_inet4 file, not from getifaddrs.
  bool fixture = false;
  // The tables cannot be read at all (as on a system without them): Open
  // and every read fail. Lets tests see the callers carry on.
  bool unavailable = false;
};

// One view of the tables. Rows come in the order of their MIB index
// (ifIndex; address; local address, port, remote address, port; route
// destination), one row per index.
class MibTables {
 public:
  explicit MibTables(MibRoots roots) : roots_(std::move(roots)) {}
  MibTables(const MibTables&) = delete;
  MibTables& operator=(const MibTables&) = delete;
  virtual ~MibTables() = default;

  // TRUE when the tables can be read here (the interfaces' counters file
  // exists and is readable).
  virtual bool Open();
  // Each replaces `out` with the whole table; FALSE (and `out` untouched)
  // when the table cannot be read.
  virtual bool ReadInterfaces(std::vector<MibInterfaceRow>& out);
  virtual bool ReadAddresses(std::vector<MibAddressRow>& out);
  virtual bool ReadTcpConnections(std::vector<MibTcpRow>& out);
  virtual bool ReadRoutes(std::vector<MibRouteRow>& out);

  const MibRoots& roots() const { return roots_; }

 private:
  MibRoots roots_;
};

// The tables the process reads: the system's unless a test installed
// others. Lives as long as the process.
MibTables& CurrentMibTables();
// Installs `tables` for the whole process (nullptr: the system's again);
// the caller keeps ownership and restores the system's before destroying
// them. Tests only.
void SetMibTablesForTesting(MibTables* tables);

// The conversions the tables apply, for their tests.
// A kernel TCP state (TCP_ESTABLISHED = 1 ... TCP_NEW_SYN_RECV = 12) as
// tcpConnState; an unknown state is closed.
DWORD MibTcpStateFromKernel(int kernel_state);
// IFF_UP and IFF_RUNNING together give up, anything else down.
DWORD MibOperStatusFromFlags(unsigned flags);
// An ARPHRD link type as ifType.
DWORD MibIfTypeFromLinkType(int arphrd_type);
// A 64-bit kernel counter as the MIB's 32-bit counter (it wraps at 2^32).
inline DWORD MibCounter32(unsigned long long value) { return static_cast<DWORD>(value); }

}  // namespace trovane::platform
