// The engine's network questions that sessions and services ask before
// they connect out: name resolution, ping, whether an address is our own,
// and whether a local address can reach a remote one.
#include "engine/name_resolution.h"

#include <cstring>

#include "engine/dialer_link.h"
#include "engine/log_manager.h"
#include "engine/session.h"
#include "engine/sys_info.h"
#include "foundation/dns_cache.h"
#include "foundation/ipv4_address.h"
#include "foundation/x1_socket_exception.h"
#include "platform/os/host_lookup.h"
#include "platform/os/sockets.h"
#include "platform/classlib/text.h"

namespace {

constexpr DWORD kNoAddress = 0xFFFFFFFF;

bool IsDotted(const std::string& host, DWORD& address) {
  in_addr_t a = winsock::inet_addr(host.c_str());
  if (a == INADDR_NONE && host != "255.255.255.255") return false;
  address = ntohl(a);
  return true;
}

// The first address of the system's answer for `host`, or false.
bool LookUp(const std::string& host, DWORD& address) {
  HOSTENT* h = winsock::gethostbyname(host.c_str());
  if (h == nullptr || h->h_addr_list[0] == nullptr) return false;
  in_addr a;
  std::memcpy(&a, h->h_addr_list[0], sizeof a);
  address = ntohl(a.s_addr);
  return true;
}

// Every "%s" of the text replaced by the host. The text may be an
// administrator's override: it is never used as a format, so a stray "%d"
// or "%n", or a second "%s", cannot read or write past the one argument.
std::string FillName(const std::string& text, const std::string& host) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
      out += host;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

sockaddr_in SocketAddress(DWORD address, UINT port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<unsigned short>(port));
  a.sin_addr.s_addr = htonl(address);
  return a;
}

// The local address the system's routing picks towards destination:port.
// Connecting a UDP socket only chooses the route; nothing is sent.
bool RoutedLocalAddress(DWORD destination, UINT port, DWORD& out) {
  SOCKET s = winsock::socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in to = SocketAddress(destination, port);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  bool ok = winsock::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            winsock::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            local.sin_addr.s_addr != htonl(INADDR_ANY);
  winsock::closesocket(s);
  if (ok) out = ntohl(local.sin_addr.s_addr);
  return ok;
}

constexpr DWORD kRouteProbeWaitSeconds = 1;
constexpr UINT kRouteProbePort = 20000;
constexpr BYTE kPingTimeToLive = 6;
constexpr DWORD kPingTimeoutMs = 2000;

// String-table texts and code of the ICMP system event.
constexpr UINT kSourceEngine = 32200;
constexpr UINT kTextIcmpFailed = 32245;
constexpr int kEventIcmpFailed = 7;

}  // namespace

CNetworkQuestions::CNetworkQuestions(CSysInfo& sys_info, CLogManager& log)
    : sys_info_(sys_info), log_(log), icmp_source_(&trovane::platform::SystemIcmp()) {}

DWORD CNetworkQuestions::ResolveHostOrThrow(const std::string& host) {
  DWORD address = 0;
  if (CDNSCache::LookupByName(host, address)) return address;
  if (IsDotted(host, address)) return address;
  const std::uint64_t version = CDNSCache::SourcesVersion();
  if (LookUp(host, address)) {
    CDNSCache::Add(host.c_str(), address, version);
    return address;
  }
  const std::string text = FillName(
      GetSocketErrorsString("HostnameLookupFailed", "Host name lookup for '%s' failed"), host);
  WSASetLastError(WSAEINVAL);
  throw X1SocketException(WSAEINVAL, text);
}

DWORD CNetworkQuestions::ResolveHost(const std::string& host) {
  DWORD address = 0;
  if (CDNSCache::LookupByName(host, address)) return address;
  if (IsDotted(host, address)) return address;
  if (!CanResolveWithoutDialing()) return kNoAddress;
  const std::uint64_t version = CDNSCache::SourcesVersion();
  if (!LookUp(host, address)) return kNoAddress;
  CDNSCache::Add(host.c_str(), address, version);
  return address;
}

BOOL CNetworkQuestions::CanResolveWithoutDialing() {
  try {
    return DialerLink().CanResolveWithoutDialing();
  } catch (...) {
    return FALSE;
  }
}

void CNetworkQuestions::SetIcmpSource(trovane::platform::IcmpSource* source) {
  std::lock_guard<std::mutex> lock(seam_mu_);
  icmp_source_ = source != nullptr ? source : &trovane::platform::SystemIcmp();
}

void CNetworkQuestions::LoadIcmp() {
  trovane::platform::IcmpSource* source;
  {
    std::lock_guard<std::mutex> lock(seam_mu_);
    source = icmp_source_;
  }
  std::shared_ptr<trovane::platform::IcmpEcho> icmp;
  try {
    icmp = source->Open();
  } catch (...) {
  }
  if (!icmp) {
    // The kernel always speaks ICMP; what fails is this process's right to
    // open an ICMP socket, the counterpart of a helper library without its
    // entry points.
    log_.PostSystemEventRes(0, kEventIcmpFailed, kSourceEngine, kTextIcmpFailed, "SYSTEM");
  }
  std::lock_guard<std::mutex> lock(seam_mu_);
  icmp_ = std::move(icmp);
}

void CNetworkQuestions::FreeIcmp() {
  std::lock_guard<std::mutex> lock(seam_mu_);
  icmp_.reset();
}

BOOL CNetworkQuestions::Ping(DWORD address) {
  std::shared_ptr<trovane::platform::IcmpEcho> icmp;
  {
    std::lock_guard<std::mutex> lock(seam_mu_);
    icmp = icmp_;
  }
  if (!icmp) return FALSE;
  try {
    return icmp->SendEcho(address, kPingTimeToLive, 0, kPingTimeoutMs) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

BOOL CNetworkQuestions::IsOwnAddress(DWORD address) {
  if (!sys_info_.ComputerName.empty() &&
      cstr::EqualsNoCase(sys_info_.ComputerName, FormatDottedQuad(address))) {
    return TRUE;
  }
  if (address == kNoAddress) return FALSE;
  try {
    CScopedLock lock(sys_info_.Interfaces);
    for (auto& [name, object] : sys_info_.Interfaces) {
      auto* interface = static_cast<CInterface*>(object);
      if (interface == nullptr || interface->InterfaceType == CInterface::kDialUp) continue;
      if (interface->GetAddress() == address) return TRUE;
    }
  } catch (...) {
  }
  return FALSE;
}

BOOL CNetworkQuestions::TestRoute(DWORD local, DWORD remote, DWORD wait_seconds, UINT port) {
  if (local == remote || IsSameClassfulNetwork(local, remote)) return TRUE;
  if (IsPrivateAddress(local) != IsPrivateAddress(remote)) return FALSE;
  SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return FALSE;
  BOOL result = FALSE;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(local);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<unsigned short>(port));
  to.sin_addr.s_addr = htonl(remote);
  ULONG nonblocking = 1;
  if (winsock::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != SOCKET_ERROR &&
      winsock::ioctlsocket(s, FIONBIO, &nonblocking) != SOCKET_ERROR) {
    int error = 0;
    if (winsock::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      error = WSAGetLastError();
    }
    if (error == WSAEWOULDBLOCK) {
      WSAPOLLFD entry{s, POLLOUT, 0};
      if (winsock::WSAPoll(&entry, 1, static_cast<INT>(wait_seconds * 1000)) == 0) {
        error = WSAETIMEDOUT;
      } else {
        socklen_t length = sizeof error;
        winsock::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
      }
    }
    // A connect that failed at once (no route, an unreachable or prohibited
    // route, a firewall's refusal to send) has decided: the socket it leaves
    // behind is unconnected and carries no error, so waiting on it would
    // prove nothing. A refusal or a time-out still proves that the path
    // leads somewhere.
    result = error == 0 || error == WSAETIMEDOUT || error == WSAECONNREFUSED ? TRUE : FALSE;
  }
  linger reset{1, 0};
  winsock::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
                      sizeof reset);
  winsock::closesocket(s);
  return result;
}

BOOL CNetworkQuestions::GetLocalAddressFor(DWORD destination, UINT port, DWORD& out, int mask) {
  constexpr DWORD kLoopbackAddress = 0x7F000001;
  if (destination == kLoopbackAddress) {
    if ((mask & CInterface::kLan) == 0) return FALSE;
    out = kLoopbackAddress;
    return TRUE;
  }
  if (port != 0 && RoutedLocalAddress(destination, port, out)) return TRUE;

  const BOOL want_private = IsPrivateAddress(destination);
  std::vector<DWORD> candidates;
  try {
    CScopedLock lock(sys_info_.Interfaces);
    for (auto& [name, object] : sys_info_.Interfaces) {
      auto* interface = static_cast<CInterface*>(object);
      if (interface == nullptr || (interface->InterfaceType & mask) == 0) continue;
      if (!interface->IsAvailable()) continue;
      const DWORD a = interface->GetAddress();
      if (IsSameClassfulNetwork(a, destination)) {
        out = a;
        return TRUE;
      }
      if (IsPrivateAddress(a) == want_private) candidates.push_back(a);
    }
  } catch (...) {
    // What the walk collected before still counts.
  }
  if (candidates.size() == 1 && !want_private) {
    out = candidates.front();
    return TRUE;
  }
  for (DWORD candidate : candidates) {
    if (TestRoute(candidate, destination, kRouteProbeWaitSeconds, kRouteProbePort)) {
      out = candidate;
      return TRUE;
    }
  }
  return FALSE;
}

BOOL CNetworkQuestions::GetLocalAddressForHost(const std::string& host, UINT port, DWORD& out,
                                            int mask) {
  DWORD destination = 0;
  if (!IsDotted(host, destination)) {
    destination = ResolveHost(host);
    if (destination == kNoAddress) return FALSE;
  }
  return GetLocalAddressFor(destination, port, out, mask);
}

void CNetworkQuestions::SetDialOnDemand(DialOnDemand dial) {
  std::lock_guard<std::mutex> lock(seam_mu_);
  dial_on_demand_ = std::move(dial);
}

void CNetworkQuestions::EnsureConnection(CSession& session) {
  DialOnDemand dial;
  {
    std::lock_guard<std::mutex> lock(seam_mu_);
    dial = dial_on_demand_;
  }
  // The engine's time-out checks leave a session alone while its line is
  // being dialled, however long that takes.
  session.DialPending = TRUE;
  try {
    if (dial) dial(session);
    session.ResetTimeout();
  } catch (const X1SocketException& e) {
    session.DialPending = FALSE;
    throw X1SocketException(e.ErrorCode, e.ErrorText);
  } catch (...) {
  }
  session.DialPending = FALSE;
}
