#include "proxies/socks/socks_messages.h"

#include "platform/os/errors.h"

namespace socks {
namespace {

BYTE At(const std::string& in, std::size_t i) { return static_cast<BYTE>(in[i]); }

UINT PortAt(const std::string& in, std::size_t i) {
  return (static_cast<UINT>(At(in, i)) << 8) | At(in, i + 1);
}

DWORD AddressAt(const BYTE* p) {
  return (static_cast<DWORD>(p[0]) << 24) | (static_cast<DWORD>(p[1]) << 16) |
         (static_cast<DWORD>(p[2]) << 8) | p[3];
}

BOOL PrintableName(const std::string& name) {
  if (name.empty()) return FALSE;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F) return FALSE;
  }
  return TRUE;
}

void PutAddress(std::string& out, DWORD address) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((address >> shift) & 0xFF);
}

void PutPort(std::string& out, UINT port) {
  out += static_cast<char>((port >> 8) & 0xFF);
  out += static_cast<char>(port & 0xFF);
}

}  // namespace

std::string DottedText(DWORD address) {
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
         "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

Parse ParseGreeting(const std::string& in, Greeting& out, std::size_t& used) {
  if (in.empty()) return Parse::kIncomplete;
  if (At(in, 0) != kVersion5) return Parse::kMalformed;
  if (in.size() < 2) return Parse::kIncomplete;
  const std::size_t count = At(in, 1);
  if (in.size() < 2 + count) return Parse::kIncomplete;
  out.methods.assign(in.begin() + 2, in.begin() + 2 + static_cast<long>(count));
  used = 2 + count;
  return Parse::kComplete;
}

Parse ParseLogin(const std::string& in, Login& out, std::size_t& used) {
  if (in.empty()) return Parse::kIncomplete;
  if (At(in, 0) != kLoginVersion) return Parse::kMalformed;
  if (in.size() < 2) return Parse::kIncomplete;
  const std::size_t user_length = At(in, 1);
  if (in.size() < 3 + user_length) return Parse::kIncomplete;
  const std::size_t password_length = At(in, 2 + user_length);
  if (in.size() < 3 + user_length + password_length) return Parse::kIncomplete;
  out.user = in.substr(2, user_length);
  out.password = in.substr(3 + user_length, password_length);
  used = 3 + user_length + password_length;
  return Parse::kComplete;
}

Parse ParseSocks4Head(const std::string& in) {
  if (!in.empty() && At(in, 0) != kVersion4) return Parse::kMalformed;
  return in.size() >= 8 ? Parse::kComplete : Parse::kIncomplete;
}

Parse ParseSocks4Request(const std::string& in, Request& out, std::size_t& used) {
  const Parse head = ParseSocks4Head(in);
  if (head != Parse::kComplete) return head;
  const std::size_t nul = in.find('\0', 8);
  if (nul == std::string::npos) {
    return in.size() - 8 > kMaxUserId ? Parse::kMalformed : Parse::kIncomplete;
  }
  if (nul - 8 > kMaxUserId) return Parse::kMalformed;
  out.command = At(in, 1);
  out.address_type = kIPv4;
  out.port = PortAt(in, 2);
  out.address = AddressAt(reinterpret_cast<const BYTE*>(in.data()) + 4);
  out.host = DottedText(out.address);
  out.user_id = in.substr(8, nul - 8);
  used = nul + 1;
  return Parse::kComplete;
}

Parse ParseSocks5Request(const std::string& in, Request& out, std::size_t& used) {
  if (in.empty()) return Parse::kIncomplete;
  if (At(in, 0) != kVersion5) return Parse::kMalformed;
  if (in.size() < 4) return Parse::kIncomplete;
  out.command = At(in, 1);
  out.address_type = At(in, 3);
  switch (out.address_type) {
    case kIPv4:
      if (in.size() < 10) return Parse::kIncomplete;
      out.address = AddressAt(reinterpret_cast<const BYTE*>(in.data()) + 4);
      out.host = DottedText(out.address);
      out.port = PortAt(in, 8);
      used = 10;
      return Parse::kComplete;
    case kDomainName: {
      if (in.size() < 5) return Parse::kIncomplete;
      const std::size_t length = At(in, 4);
      if (in.size() < 7 + length) return Parse::kIncomplete;
      out.host = in.substr(5, length);
      if (!PrintableName(out.host)) return Parse::kMalformed;
      out.port = PortAt(in, 5 + length);
      used = 7 + length;
      return Parse::kComplete;
    }
    case kIPv6:
      if (in.size() < 22) return Parse::kIncomplete;
      out.port = PortAt(in, 20);
      used = 22;
      return Parse::kComplete;
    default:
      used = 4;
      return Parse::kComplete;
  }
}

BOOL ParseUdpHeader(const BYTE* data, std::size_t size, UdpHeader& out) {
  if (size < 4) return FALSE;
  out.fragment = data[2];
  out.address_type = data[3];
  if (out.address_type == kIPv4) {
    if (size < 10) return FALSE;
    out.address = AddressAt(data + 4);
    out.host = DottedText(out.address);
    out.port = (static_cast<UINT>(data[8]) << 8) | data[9];
    out.size = 10;
    return TRUE;
  }
  if (out.address_type == kDomainName) {
    if (size < 5) return FALSE;
    const std::size_t length = data[4];
    if (size < 7 + length) return FALSE;
    out.host.assign(reinterpret_cast<const char*>(data) + 5, length);
    if (!PrintableName(out.host)) return FALSE;
    out.port = (static_cast<UINT>(data[5 + length]) << 8) | data[6 + length];
    out.size = 7 + length;
    return TRUE;
  }
  return FALSE;
}

std::string MethodReply(BYTE method) { return std::string{static_cast<char>(kVersion5), static_cast<char>(method)}; }

std::string LoginReply(BYTE status) {
  return std::string{static_cast<char>(kLoginVersion), static_cast<char>(status)};
}

std::string Socks4Reply(BYTE code, UINT port, DWORD address) {
  std::string out{'\0', static_cast<char>(code)};
  PutPort(out, port);
  PutAddress(out, address);
  return out;
}

std::string Socks5Reply(BYTE code, DWORD address, UINT port) {
  std::string out{static_cast<char>(kVersion5), static_cast<char>(code), '\0',
                  static_cast<char>(kIPv4)};
  PutAddress(out, address);
  PutPort(out, port);
  return out;
}

BYTE ReplyCodeForError(int error) {
  switch (error) {
    case WSAENETUNREACH:
    case WSAENETDOWN:
      return kNetworkUnreachable;
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
    case WSAETIMEDOUT:
    case WSAEINVAL:  // the name did not resolve
      return kHostUnreachable;
    case WSAECONNREFUSED:
      return kConnectionRefused;
    default:
      return kGeneralFailure;
  }
}

}  // namespace socks
