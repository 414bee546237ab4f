// Socket options as a Windows Sockets application names and formats them,
// carried out on this layer's sockets.
//
// Client applications on Windows machines of the private network ask the
// gateway (through the Winsock redirector) to get and set options on
// sockets it holds for them. They send the Windows numbers of level and
// option and the value in the Windows layout: SOL_SOCKET is 0xFFFF, option
// numbers differ from Linux's, BOOL and int values are 4 bytes in the
// sender's (little-endian) order, SO_LINGER is two 16-bit fields (on/off,
// seconds), SO_DONTLINGER (~SO_LINGER) is the inverted on/off field, and
// the send and receive time-outs are milliseconds. These two calls
// translate level, option and value to Linux's and back, so that a value
// read back has the form and meaning the application wrote.
//
// Supported: SOL_SOCKET SO_REUSEADDR, SO_KEEPALIVE, SO_DONTROUTE (accepted
// and not applied, as MSG_DONTROUTE is, see sockets.h; reads back 0),
// SO_BROADCAST, SO_LINGER, SO_DONTLINGER, SO_OOBINLINE, SO_SNDBUF and
// SO_RCVBUF (Linux doubles what it is given for its own book-keeping; the
// value read back is the one the application would see on Windows, half of
// Linux's), SO_SNDTIMEO and SO_RCVTIMEO (stored in the socket and read
// back; this layer's own blocking calls do not use them, see sockets.h),
// and for reading also SO_RCVLOWAT, SO_SNDLOWAT (which Windows does not let
// an application change either), SO_ACCEPTCONN, SO_ERROR (a Windows Sockets
// code) and SO_TYPE; IPPROTO_TCP TCP_NODELAY. Another option of a known level fails
// with WSAENOPROTOOPT, an unknown level with WSAEINVAL, a value shorter
// than the option's layout with WSAEFAULT; a stale handle with WSAENOTSOCK.
//
// Any thread; the calls are those of sockets.h underneath and follow its
// rules. SOCKET_ERROR with the code as the thread's last error on failure.
#pragma once

#include "platform/os/sockets.h"

namespace winsock {

// The Windows numbers.
namespace windows_option {
inline constexpr int kSolSocket = 0xFFFF;
inline constexpr int kIpProtoTcp = 6;

inline constexpr int kDebug = 0x0001;
inline constexpr int kAcceptConn = 0x0002;
inline constexpr int kReuseAddr = 0x0004;
inline constexpr int kKeepAlive = 0x0008;
inline constexpr int kDontRoute = 0x0010;
inline constexpr int kBroadcast = 0x0020;
inline constexpr int kLinger = 0x0080;
inline constexpr int kOobInline = 0x0100;
inline constexpr int kDontLinger = ~0x0080;
inline constexpr int kSndBuf = 0x1001;
inline constexpr int kRcvBuf = 0x1002;
inline constexpr int kSndLowat = 0x1003;
inline constexpr int kRcvLowat = 0x1004;
inline constexpr int kSndTimeo = 0x1005;
inline constexpr int kRcvTimeo = 0x1006;
inline constexpr int kError = 0x1007;
inline constexpr int kType = 0x1008;

inline constexpr int kTcpNoDelay = 0x0001;
}  // namespace windows_option

// Sets the option `optname` of `level` (Windows numbers) from `optlen`
// bytes of `optval` in the Windows layout.
int setsockopt_windows(SOCKET s, int level, int optname, const char* optval, int optlen);

// Reads the option into `optval`, which has room for *optlen bytes, in the
// Windows layout; *optlen becomes the bytes written (4 for every option
// but SO_LINGER, which is 4 too: two 16-bit fields).
int getsockopt_windows(SOCKET s, int level, int optname, char* optval, int* optlen);

}  // namespace winsock
