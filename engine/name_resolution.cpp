// The engine's network questions that sessions and services ask before
// they connect out: name resolution, ping, whether an address is our own,
// and whether a local address can reach a remote one.
#include <cstring>

#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/x1_socket_exception.h"
#include "platform/host_lookup.h"
#include "platform/sockets.h"
#include "platform/text.h"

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

std::string FillName(const std::string& text, const std::string& host) {
  std::string out;
  bool filled = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!filled && text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
      out += host;
      filled = true;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

DWORD CTrovaneEngine::ResolveHostOrThrow(const std::string& host) {
  DWORD address = 0;
  if (IsDotted(host, address)) return address;
  if (LookUp(host, address)) return address;
  const std::string text = FillName(
      GetSocketErrorsString("HostnameLookupFailed", "Host name lookup for '%s' failed"), host);
  WSASetLastError(WSAEINVAL);
  throw X1SocketException(WSAEINVAL, text);
}

DWORD CTrovaneEngine::ResolveHost(const std::string& host) {
  DWORD address = 0;
  if (IsDotted(host, address)) return address;
  if (!CanResolveWithoutDialing()) return kNoAddress;
  return LookUp(host, address) ? address : kNoAddress;
}

BOOL CTrovaneEngine::CanResolveWithoutDialing() { return TRUE; }

void CTrovaneEngine::SetPinger(Pinger pinger) {
  std::lock_guard<std::mutex> lock(pinger_mu_);
  pinger_ = std::move(pinger);
}

BOOL CTrovaneEngine::Ping(DWORD address) {
  Pinger pinger;
  {
    std::lock_guard<std::mutex> lock(pinger_mu_);
    pinger = pinger_;
  }
  if (!pinger) return FALSE;
  try {
    return pinger(address);
  } catch (...) {
    return FALSE;
  }
}

BOOL CTrovaneEngine::IsOwnAddress(DWORD address) {
  if (!SysInfo.ComputerName.empty() &&
      cstr::EqualsNoCase(SysInfo.ComputerName, FormatDottedQuad(address))) {
    return TRUE;
  }
  if (address == kNoAddress) return FALSE;
  try {
    CScopedLock lock(SysInfo.Interfaces);
    for (auto& [name, object] : SysInfo.Interfaces) {
      auto* interface = static_cast<CInterface*>(object);
      if (interface == nullptr || interface->InterfaceType == CInterface::kDialUp) continue;
      if (interface->GetAddress() == address) return TRUE;
    }
  } catch (...) {
  }
  return FALSE;
}

BOOL CTrovaneEngine::TestRoute(DWORD local, DWORD remote, DWORD wait_seconds, UINT port) {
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
    if (winsock::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      result = TRUE;
    } else if (WSAGetLastError() != WSAENETUNREACH) {
      WSAPOLLFD entry{s, POLLOUT, 0};
      int error = 0;
      if (winsock::WSAPoll(&entry, 1, static_cast<INT>(wait_seconds * 1000)) == 0) {
        error = WSAETIMEDOUT;
      } else {
        socklen_t length = sizeof error;
        winsock::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
      }
      // A refusal or a time-out still proves that the path leads somewhere.
      result = error == 0 || error == WSAETIMEDOUT || error == WSAECONNREFUSED ? TRUE : FALSE;
    }
  }
  linger reset{1, 0};
  winsock::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
                      sizeof reset);
  winsock::closesocket(s);
  return result;
}
