// The Winsock redirector's wire vocabulary: the commands of the control
// connection, the error codes, the relay datagram's 10-byte header, the
// rule that sends a connect back to the client to make directly, and the
// text of a socket option in the debug log.
//
// Everything here is plain data and pure functions; the session uses them
// on its own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/os/win_types.h"

namespace wrp {

inline constexpr UINT kPort = 2080;
inline constexpr int kSessionTimeoutSeconds = 20;

// Commands of the control connection.
inline constexpr WORD kVersion = 0;
inline constexpr WORD kAuthenticate = 1;
inline constexpr WORD kIdentify = 2;
inline constexpr WORD kAccepted = 3;
inline constexpr WORD kError = 5;
inline constexpr WORD kKeepAlive = 6;
inline constexpr WORD kBind = 257;
inline constexpr WORD kConnect = 258;
inline constexpr WORD kListen = 259;
inline constexpr WORD kAccept = 260;
inline constexpr WORD kCloseSocket = 261;
inline constexpr WORD kGetHostByName = 262;
inline constexpr WORD kGetHostByAddr = 263;
inline constexpr WORD kGetSockOpt = 264;
inline constexpr WORD kSetSockOpt = 265;

// A BIND body: byte protocol, client address and port, bind address and port.
inline constexpr int kBindBodySize = 1 + 4 + 2 + 4 + 2;

// Login methods the client side may offer.
inline constexpr BYTE kMethodNone = 0;
inline constexpr BYTE kMethodPassword = 1;
inline constexpr BYTE kMethodChallenge = 2;

// Codes of the error message (command 5).
inline constexpr DWORD kErrorAccessDenied = 1;
inline constexpr DWORD kErrorVersion = 2;
inline constexpr DWORD kErrorAuthentication = 3;

// Results of socket commands beside the Windows Sockets codes.
inline constexpr DWORD kInternalError = 32771;

// Protocols of BIND and CONNECT.
inline constexpr BYTE kTcp = 1;
inline constexpr BYTE kUdp = 2;

// The most gateway-side sockets one control connection may hold: records,
// connects and accepts under way, and incoming connections handed on that
// the client may still name. An application that opens more is answered
// WSAEMFILE, so that one client cannot take the gateway's descriptors.
inline constexpr std::size_t kMaxSockets = 256;
// Failed logins allowed on one control connection; each is answered after
// kLoginFailureDelayMs, so that passwords cannot be tried at speed.
inline constexpr int kMaxLoginFailures = 5;
inline constexpr DWORD kLoginFailureDelayMs = 1000;
// The longest option value SETSOCKOPT carries.
inline constexpr DWORD kMaxOptionLength = 256;
// Strings of the client's replies are read into buffers of this size.
inline constexpr int kStringBuffer = 256;

// The UDP relay datagram: handle, IPv4 address, port, then the data.
inline constexpr int kRelayHeaderSize = 10;
inline constexpr int kRelayBufferSize = 32768;
inline constexpr int kRelayDataSize = kRelayBufferSize - kRelayHeaderSize;

struct RelayHeader {
  DWORD socket = 0;   // the gateway-side handle
  DWORD address = 0;  // host order
  WORD port = 0;
};

// The header of a datagram from the client side: the handle in the sender's
// little-endian order, address and port in network order. `bytes` holds at
// least kRelayHeaderSize bytes.
RelayHeader ReadRelayHeader(const BYTE* bytes);
// The header of a datagram to the client side: the handle big-endian,
// address and port in network order.
void WriteRelayHeader(BYTE* bytes, const RelayHeader& header);

// Whether a CONNECT is sent back for the client to make directly: always
// for 127.0.0.1; unless `forced`, also for a destination on the client's
// classful network, and, while `redirect_private` is 0, for every private
// destination. Addresses in host order.
BOOL IsLameConnect(DWORD destination, DWORD client, BOOL redirect_private, BOOL forced);

// The text of the SETSOCKOPT debug line for a Windows option number and the
// first four value bytes (in the application's little-endian layout).
std::string GetSocketOptionText(int option, DWORD value);

}  // namespace wrp
