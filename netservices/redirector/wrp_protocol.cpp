#include "netservices/redirector/wrp_protocol.h"

#include "foundation/ipv4_address.h"
#include "platform/classlib/text.h"
#include "platform/os/byte_order.h"
#include "platform/os/windows_socket_options.h"

namespace wrp {

RelayHeader ReadRelayHeader(const BYTE* b) {
  RelayHeader h;
  h.socket = trovane::byte_order::Le32(b);
  h.address = trovane::byte_order::Be32(b + 4);
  h.port = trovane::byte_order::Be16(b + 8);
  return h;
}

void WriteRelayHeader(BYTE* b, const RelayHeader& h) {
  trovane::byte_order::PutBe32(b, h.socket);
  trovane::byte_order::PutBe32(b + 4, h.address);
  trovane::byte_order::PutBe16(b + 8, h.port);
}

BOOL IsLameConnect(DWORD destination, DWORD client, BOOL redirect_private, BOOL forced) {
  // Loopback and 0.0.0.0/8 are the application's own machine, never the
  // gateway's, whatever the force bit says.
  const DWORD network = destination >> 24;
  if (network == 127 || network == 0) return TRUE;
  if (forced) return FALSE;
  if (IsSameClassfulNetwork(destination, client)) return TRUE;
  return !redirect_private && IsPrivateAddress(destination) ? TRUE : FALSE;
}

std::string GetSocketOptionText(int option, DWORD value) {
  namespace wo = winsock::windows_option;
  const char* on_off = value != 0 ? "ON" : "OFF";
  switch (option) {
    case wo::kTcpNoDelay: return cstr::Format("TCP_NODELAY %s", on_off);
    case wo::kAcceptConn: return cstr::Format("SO_ACCEPTCONN %s", on_off);
    case wo::kReuseAddr: return cstr::Format("SO_REUSEADDR %s", on_off);
    case wo::kKeepAlive: return cstr::Format("SO_KEEPALIVE %s", on_off);
    case wo::kDontRoute: return cstr::Format("SO_DONTROUTE %s", on_off);
    case wo::kBroadcast: return cstr::Format("SO_BROADCAST %s", on_off);
    case wo::kOobInline: return cstr::Format("SO_OOBINLINE %s", on_off);
    case wo::kDontLinger: return cstr::Format("SO_DONTLINGER %s", on_off);
    case wo::kLinger: return "SO_LINGER";
    case wo::kSndBuf: return cstr::Format("SO_SNDBUF %u", value);
    case wo::kRcvBuf: return cstr::Format("SO_RCVBUF %u", value);
    case wo::kSndLowat: return cstr::Format("SO_SNDLOWAT %u", value);
    case wo::kRcvLowat: return cstr::Format("SO_RCVLOWAT %u", value);
    case wo::kSndTimeo: return cstr::Format("SO_SNDTIMEO %u", value);
    case wo::kRcvTimeo: return cstr::Format("SO_RCVTIMEO %u", value);
    case wo::kError: return cstr::Format("SO_ERROR %u", value);
    case wo::kType: return cstr::Format("SO_TYPE %u", value);
    default: return cstr::Format("UNKNOWN OPTION %X VALUE %u", static_cast<unsigned>(option), 0u);
  }
}

}  // namespace wrp
