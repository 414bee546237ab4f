// The streaming proxies' control messages, framed and read as their
// sessions frame and read them: RealAudio's control messages (16-bit length,
// command, data) and the server's robust-UDP answer, VDOLive's messages
// (32-bit length and type, then padded strings and 32-bit values) and
// XDMA's client datagrams. The first byte of an input picks the protocol.
#include <cstdint>
#include <string>

#include "proxies/streaming/realaudio_messages.h"
#include "proxies/streaming/vdolive_messages.h"
#include "proxies/streaming/wire_fields.h"
#include "proxies/streaming/xdma_datagram.h"

namespace {

// What CRealAudioSession::ReadPacket reads of each control message.
void RealAudioControl(const std::string& stream) {
  using namespace realaudio;
  std::size_t at = 0;
  while (stream.size() - at >= 2) {
    const std::size_t length = ReadBE16(stream, at);
    if (length == 0 || length > kMaxControlLength) return;
    if (stream.size() - at < 2 + length) return;
    const std::string message = stream.substr(at, 2 + length);
    at += 2 + length;
    const int command = static_cast<unsigned char>(message[2]);
    const std::string data = message.substr(3);
    if (!IsControlLengthValid(command, length)) return;
    switch (command) {
      case kHello:
      case kTCPMode:
        if (data.empty()) __builtin_trap();
        static_cast<void>(data[0]);
        break;
      case kServerPort:
      case kClientPortOffset:
        if (data.size() < 2) __builtin_trap();
        static_cast<void>(ReadBE16(data, 0));
        break;
      case kServer:
      case kPlayerStatus:
        BuildStatusReply(kStatusBadInfo, data);
        break;
      default:
        break;
    }
  }
}

// What HandleServerStreamMessage reads: the preamble, then one message.
void RealAudioServer(const std::string& stream) {
  using namespace realaudio;
  if (stream.size() < kServerPreamble + kServerMessage) return;
  std::string message = stream.substr(kServerPreamble, kServerMessage);
  if (IsRobustUDPAcceptance(reinterpret_cast<const unsigned char*>(message.data()))) {
    static_cast<void>(ReadBE16(message, 4));
    WriteBE16(message, 4, 7000);
  }
}

// What CVDOLiveSession reads of each client message.
void VdoLive(const std::string& stream) {
  using namespace vdolive;
  std::size_t at = 0;
  bool first = true;
  while (stream.size() - at >= 4) {
    const std::uint32_t length = ReadBE32(stream, at);
    if (!IsLengthValid(length)) return;
    if (stream.size() - at < 4 + static_cast<std::size_t>(length)) return;
    std::string message = stream.substr(at, 4 + length);
    at += 4 + length;
    const std::uint32_t type = ReadBE32(message, 4);
    if (first) {
      first = false;
      ProxyRequest request;
      if (type == kProxyRequest && ParseProxyRequest(message, request)) continue;
    }
    if (type == kStreamStart && IsStreamStart(message)) {
      static_cast<void>(ReadBE32(message, kStreamStartPort));
      WriteBE32(message, kStreamStartPort, 7000);
    } else if (type == kPortRequest) {
      std::string text;
      std::size_t port_offset = 0;
      if (FindAnnouncedPort(message, text, port_offset)) {
        if (port_offset + 4 > message.size()) __builtin_trap();
        static_cast<void>(ReadBE32(message, port_offset));
        WriteBE32(message, port_offset, 7000);
      }
    }
    std::string text;
    std::size_t next = 0;
    if (ReadString(message, kHeader, text, next) && next > message.size() + 3) __builtin_trap();
  }
}

// What CXDMASession reads of a client datagram.
void Xdma(const std::string& datagram) {
  for (bool needs_name : {true, false}) {
    if (!xdma::IsWellFormed(datagram.data(), datagram.size(), needs_name)) continue;
    const std::uint32_t named = ReadBE16(datagram, xdma::kPortOffset);
    xdma::TargetPort(named);
    if (needs_name) xdma::FileName(datagram.data(), datagram.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      RealAudioControl(rest);
      break;
    case 1:
      RealAudioServer(rest);
      break;
    case 2:
      VdoLive(rest);
      break;
    default:
      Xdma(rest);
      break;
  }
  return 0;
}
