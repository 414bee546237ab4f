// The SOCKS 4 and SOCKS 5 wire messages (RFC 1928 with the RFC 1929 login;
// SOCKS 4 without its 4A extension): parsers that tell a whole message from
// a part of one and from bytes that are none, and the replies. Every
// multi-byte field is in network order. Plain functions on bytes; any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/os/win_types.h"

namespace socks {

inline constexpr BYTE kVersion4 = 4;
inline constexpr BYTE kVersion5 = 5;
inline constexpr BYTE kLoginVersion = 1;

// Commands of both versions.
inline constexpr BYTE kConnect = 1;
inline constexpr BYTE kBind = 2;
inline constexpr BYTE kUdpAssociate = 3;

// Address types.
inline constexpr BYTE kIPv4 = 1;
inline constexpr BYTE kDomainName = 3;
inline constexpr BYTE kIPv6 = 4;

// Methods of the SOCKS 5 method selection.
inline constexpr BYTE kNoLogin = 0;
inline constexpr BYTE kUserPassword = 2;
inline constexpr BYTE kNoAcceptableMethod = 0xFF;

// SOCKS 5 reply codes.
inline constexpr BYTE kSucceeded = 0;
inline constexpr BYTE kGeneralFailure = 1;
inline constexpr BYTE kNotAllowed = 2;
inline constexpr BYTE kNetworkUnreachable = 3;
inline constexpr BYTE kHostUnreachable = 4;
inline constexpr BYTE kConnectionRefused = 5;
inline constexpr BYTE kCommandNotSupported = 7;
inline constexpr BYTE kAddressTypeNotSupported = 8;

// SOCKS 4 reply codes.
inline constexpr BYTE kGranted4 = 90;
inline constexpr BYTE kRefused4 = 91;

// A SOCKS 4 user id longer than this is no user id.
inline constexpr std::size_t kMaxUserId = 255;

enum class Parse {
  kComplete,    // a whole message; `used` says how many bytes it took
  kIncomplete,  // the start of one: more bytes must come
  kMalformed,   // no message of this kind
};

struct Greeting {
  std::vector<BYTE> methods;
};

struct Login {
  std::string user;
  std::string password;
};

struct Request {
  BYTE command = 0;
  BYTE address_type = 0;
  // A dotted address (SOCKS 4, ATYP 1) or the name as the client wrote it.
  std::string host;
  DWORD address = 0;  // host order; ATYP 1 and SOCKS 4 only
  UINT port = 0;
  std::string user_id;  // SOCKS 4
};

// SOCKS 5 header of a UDP datagram.
struct UdpHeader {
  BYTE fragment = 0;
  BYTE address_type = 0;
  std::string host;
  DWORD address = 0;  // ATYP 1
  UINT port = 0;
  std::size_t size = 0;  // the header's bytes, where the data start
};

// 5, NMETHODS, METHODS.
Parse ParseGreeting(const std::string& in, Greeting& out, std::size_t& used);
// VER (1), ULEN, UNAME, PLEN, PASSWD.
Parse ParseLogin(const std::string& in, Login& out, std::size_t& used);
// The eight fixed bytes of a SOCKS 4 request (4, CD, DSTPORT, DSTIP) are
// there: the user id is still to come.
Parse ParseSocks4Head(const std::string& in);
// 4, CD, DSTPORT, DSTIP, user id, NUL. A user id longer than kMaxUserId
// is malformed.
Parse ParseSocks4Request(const std::string& in, Request& out, std::size_t& used);
// 5, CMD, RSV, ATYP, DST.ADDR, DST.PORT. An address type other than 1, 3
// and 4 is complete with that type in `address_type` and `used` 4 (its
// length cannot be known); a name must be 1 to 255 printable characters.
Parse ParseSocks5Request(const std::string& in, Request& out, std::size_t& used);
// FALSE for a datagram shorter than its header, an unknown address type
// or an empty name; FRAG is returned for the caller to judge.
BOOL ParseUdpHeader(const BYTE* data, std::size_t size, UdpHeader& out);

// 5, method.
std::string MethodReply(BYTE method);
// 1, status (0 success).
std::string LoginReply(BYTE status);
// 0, code, port, address (host order).
std::string Socks4Reply(BYTE code, UINT port, DWORD address);
// 5, code, 0, 1, address, port: ten bytes.
std::string Socks5Reply(BYTE code, DWORD address, UINT port);

// The SOCKS 5 reply code that fits a failed connect's Windows Sockets code.
BYTE ReplyCodeForError(int error);

// "a.b.c.d" of a host-order address.
std::string DottedText(DWORD address);

}  // namespace socks
