// The Winsock redirector's control connection and relay datagrams: a
// stream cut into arbitrary pieces is framed as the session frames it,
// and each message's fields are read with the session's readers in the
// order its handler reads them (the login replies, then the socket
// commands), with the protocol's own functions on what they give: the
// socket option's log text, the connect-back rule, the relay header.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/protocol_message.h"
#include "netservices/redirector/wrp_protocol.h"
#include "platform/os/byte_order.h"

namespace {

// CWRPSession::ReadString: a string longer than a client's buffer is cut.
std::string ReadString(CProtocolMessage& m) {
  char text[wrp::kStringBuffer];
  WORD size = sizeof text;
  if (m.GetString(text, &size) == 0) return text;
  char whole[CProtocolMessage::kMaxSize];
  m.GetBytes(whole, std::min<int>(size, sizeof whole));
  return std::string(whole, wrp::kStringBuffer - 1);
}

void ReadResponse(CProtocolMessage& m) {
  switch (m.GetCommand()) {
    case wrp::kVersion: {
      m.GetU8();
      m.GetU8();
      const BYTE count = m.GetU8();
      for (int i = 0; i < count; ++i) m.GetU8();
      break;
    }
    case wrp::kIdentify:
      for (int i = 0; i < 3; ++i) ReadString(m);
      break;
    case wrp::kAuthenticate: {
      const BYTE method = m.GetU8();
      m.GetU8();
      if (method == wrp::kMethodPassword || method == wrp::kMethodChallenge) {
        ReadString(m);
        ReadString(m);
      }
      break;
    }
    default:
      break;
  }
}

void ReadRequest(CProtocolMessage& m) {
  switch (m.GetCommand()) {
    case wrp::kBind:
      m.GetU8();
      m.GetU32();
      m.GetU16();
      m.GetU32();
      m.GetU16();
      break;
    case wrp::kConnect: {
      m.GetU8();
      m.GetU32();
      const DWORD client = m.GetU32();
      m.GetU16();
      const DWORD destination = m.GetU32();
      m.GetU16();
      wrp::IsLameConnect(destination, client, destination & 1, m.GetFlag2());
      break;
    }
    case wrp::kListen:
      m.GetU32();
      m.GetU8();
      break;
    case wrp::kCloseSocket:
      m.GetU32();
      break;
    case wrp::kGetSockOpt:
      m.GetU32();
      m.GetU32();
      m.GetU32();
      break;
    case wrp::kSetSockOpt: {
      m.GetU32();
      m.GetU32();
      const int option = static_cast<int>(m.GetU32());
      const DWORD length = m.GetU32();
      const int remaining = m.ReceivedLength() - m.ReadPosition();
      if (length > wrp::kMaxOptionLength || static_cast<int>(length) > remaining) break;
      BYTE value[wrp::kMaxOptionLength] = {};
      m.GetBytes(value, static_cast<int>(length));
      const DWORD first = trovane::byte_order::Le32(value);
      wrp::GetSocketOptionText(option, first);
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool datagrams = in.ConsumeBool();
  const std::vector<std::uint8_t> stream =
      in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, size));
  if (datagrams) {
    // The relay socket's datagrams from the client side.
    std::size_t at = 0;
    while (at < stream.size()) {
      const std::size_t piece =
          std::min<std::size_t>(stream.size() - at, in.ConsumeIntegralInRange<std::size_t>(1, 64));
      if (piece >= static_cast<std::size_t>(wrp::kRelayHeaderSize)) {
        wrp::RelayHeader header = wrp::ReadRelayHeader(stream.data() + at);
        BYTE back[wrp::kRelayHeaderSize];
        wrp::WriteRelayHeader(back, header);
      }
      at += piece;
    }
    return 0;
  }
  // CWRPSession::OnControlRead: every message of what arrived, in turn.
  CProtocolMessage message;
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::size_t piece =
        std::min<std::size_t>(stream.size() - at, in.ConsumeIntegralInRange<std::size_t>(1, 2048));
    std::size_t used = 0;
    while (used < piece) {
      const BOOL complete =
          message.Append(stream.data() + at + used, static_cast<int>(piece - used));
      if (message.IsBroken()) return 0;
      used += static_cast<std::size_t>(message.LastConsumed());
      if (!complete) break;
      if (message.IsRequest()) {
        ReadRequest(message);
      } else {
        ReadResponse(message);
      }
      message.Reset();
    }
    at += piece;
  }
  return 0;
}
