#include "platform/os/windows_socket_options.h"

#include <sys/time.h>

#include <cstdint>
#include <cstring>

#include "platform/os/byte_order.h"

namespace winsock {

namespace {

namespace wo = windows_option;

// How a Windows option maps to Linux's.
enum class Form {
  kInt,        // 4-byte int both sides
  kBufferSize, // 4-byte int; Linux reports twice what was set
  kLinger,     // two 16-bit fields on Windows, struct linger on Linux
  kDontLinger, // the inverse of linger's on/off field
  kTimeout,    // milliseconds on Windows, struct timeval on Linux
  kIgnored,    // accepted, not applied, reads back 0
};

struct Mapping {
  int level;
  int optname;
  Form form;
  bool writable;
};

// FALSE for a level this layer does not know (WSAEINVAL) or an option it
// does not carry (WSAENOPROTOOPT, in *code).
bool MapOption(int level, int optname, Mapping& out, int& code) {
  if (level == wo::kIpProtoTcp) {
    if (optname == wo::kTcpNoDelay) {
      out = {IPPROTO_TCP, TCP_NODELAY, Form::kInt, true};
      return true;
    }
    code = WSAENOPROTOOPT;
    return false;
  }
  if (level != wo::kSolSocket) {
    code = WSAEINVAL;
    return false;
  }
  switch (optname) {
    case wo::kReuseAddr: out = {SOL_SOCKET, SO_REUSEADDR, Form::kInt, true}; return true;
    case wo::kKeepAlive: out = {SOL_SOCKET, SO_KEEPALIVE, Form::kInt, true}; return true;
    case wo::kDontRoute: out = {SOL_SOCKET, 0, Form::kIgnored, true}; return true;
    case wo::kBroadcast: out = {SOL_SOCKET, SO_BROADCAST, Form::kInt, true}; return true;
    case wo::kLinger: out = {SOL_SOCKET, SO_LINGER, Form::kLinger, true}; return true;
    case wo::kDontLinger: out = {SOL_SOCKET, SO_LINGER, Form::kDontLinger, true}; return true;
    case wo::kOobInline: out = {SOL_SOCKET, SO_OOBINLINE, Form::kInt, true}; return true;
    case wo::kSndBuf: out = {SOL_SOCKET, SO_SNDBUF, Form::kBufferSize, true}; return true;
    case wo::kRcvBuf: out = {SOL_SOCKET, SO_RCVBUF, Form::kBufferSize, true}; return true;
    case wo::kSndLowat: out = {SOL_SOCKET, SO_SNDLOWAT, Form::kInt, false}; return true;
    case wo::kRcvLowat: out = {SOL_SOCKET, SO_RCVLOWAT, Form::kInt, false}; return true;
    case wo::kSndTimeo: out = {SOL_SOCKET, SO_SNDTIMEO, Form::kTimeout, true}; return true;
    case wo::kRcvTimeo: out = {SOL_SOCKET, SO_RCVTIMEO, Form::kTimeout, true}; return true;
    case wo::kAcceptConn: out = {SOL_SOCKET, SO_ACCEPTCONN, Form::kInt, false}; return true;
    case wo::kError: out = {SOL_SOCKET, SO_ERROR, Form::kInt, false}; return true;
    case wo::kType: out = {SOL_SOCKET, SO_TYPE, Form::kInt, false}; return true;
    default: code = WSAENOPROTOOPT; return false;
  }
}

// Windows values travel in the sender's order, which is little-endian.
namespace bo = trovane::byte_order;
std::uint32_t ReadLe32(const char* p) { return bo::Le32(reinterpret_cast<const BYTE*>(p)); }
std::uint16_t ReadLe16(const char* p) { return bo::Le16(reinterpret_cast<const BYTE*>(p)); }
void WriteLe32(char* p, std::uint32_t v) { bo::PutLe32(reinterpret_cast<BYTE*>(p), v); }
void WriteLe16(char* p, std::uint16_t v) { bo::PutLe16(reinterpret_cast<BYTE*>(p), v); }

int Fail(int code) {
  WSASetLastError(code);
  return SOCKET_ERROR;
}

}  // namespace

int setsockopt_windows(SOCKET s, int level, int optname, const char* optval, int optlen) {
  Mapping m{};
  int code = 0;
  if (!MapOption(level, optname, m, code)) return Fail(code);
  if (!m.writable) return Fail(WSAENOPROTOOPT);
  if (optval == nullptr || optlen < 4) return Fail(WSAEFAULT);
  switch (m.form) {
    case Form::kInt:
    case Form::kBufferSize: {
      const int value = static_cast<int>(ReadLe32(optval));
      return setsockopt(s, m.level, m.optname, reinterpret_cast<const char*>(&value),
                        sizeof value);
    }
    case Form::kLinger: {
      const linger l{ReadLe16(optval) != 0 ? 1 : 0, ReadLe16(optval + 2)};
      return setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    }
    case Form::kDontLinger: {
      // Turning "don't linger" off lingers with the time-out set before.
      linger l{};
      socklen_t len = sizeof l;
      if (getsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&l), &len) != 0) {
        return SOCKET_ERROR;
      }
      l.l_onoff = ReadLe32(optval) != 0 ? 0 : 1;
      return setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    }
    case Form::kTimeout: {
      const std::uint32_t ms = ReadLe32(optval);
      const timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
      return store_timeout_option(s, m.optname, tv);
    }
    case Form::kIgnored: {
      // A stale handle still fails as every other call on it does.
      int type = 0;
      socklen_t len = sizeof type;
      return getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len);
    }
  }
  return Fail(WSAENOPROTOOPT);
}

int getsockopt_windows(SOCKET s, int level, int optname, char* optval, int* optlen) {
  Mapping m{};
  int code = 0;
  if (!MapOption(level, optname, m, code)) return Fail(code);
  if (optval == nullptr || optlen == nullptr || *optlen < 4) return Fail(WSAEFAULT);
  std::uint32_t out = 0;
  switch (m.form) {
    case Form::kInt:
    case Form::kBufferSize: {
      int value = 0;
      socklen_t len = sizeof value;
      if (getsockopt(s, m.level, m.optname, reinterpret_cast<char*>(&value), &len) != 0) {
        return SOCKET_ERROR;
      }
      if (m.form == Form::kBufferSize) value /= 2;
      out = static_cast<std::uint32_t>(value);
      break;
    }
    case Form::kLinger:
    case Form::kDontLinger: {
      linger l{};
      socklen_t len = sizeof l;
      if (getsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&l), &len) != 0) {
        return SOCKET_ERROR;
      }
      if (m.form == Form::kDontLinger) {
        out = l.l_onoff != 0 ? 0 : 1;
        break;
      }
      WriteLe16(optval, l.l_onoff != 0 ? 1 : 0);
      WriteLe16(optval + 2, static_cast<std::uint16_t>(l.l_linger < 0 ? 0 : l.l_linger));
      *optlen = 4;
      return 0;
    }
    case Form::kTimeout: {
      timeval tv{};
      if (stored_timeout_option(s, m.optname, tv) != 0) return SOCKET_ERROR;
      out = static_cast<std::uint32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
      break;
    }
    case Form::kIgnored: {
      int type = 0;
      socklen_t len = sizeof type;
      if (getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) != 0) {
        return SOCKET_ERROR;
      }
      out = 0;
      break;
    }
  }
  WriteLe32(optval, out);
  *optlen = 4;
  return 0;
}

}  // namespace winsock
