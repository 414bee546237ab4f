#include "proxies/streaming/realaudio_messages.h"

#include "proxies/streaming/wire_fields.h"

namespace realaudio {

bool IsControlLengthValid(int command, std::size_t length) {
  if (length == 0 || length > kMaxControlLength) return false;
  switch (command) {
    case kHello:
    case kTCPMode:
      return length == 2;
    case kServerPort:
    case kClientPortOffset:
      return length == 3;
    case kServer:
    case kPlayerStatus:
      return length - 1 < kTextBuffer;
    default:
      return true;
  }
}

std::string BuildStatusReply(int code, const std::string& text) {
  std::string reply(4, '\0');
  WriteBE16(reply, 0, static_cast<std::uint32_t>(text.size() + 2));
  reply[2] = 6;
  reply[3] = static_cast<char>(code);
  return reply + text;
}

bool IsRobustUDPAcceptance(const unsigned char* message) {
  return message[0] == 'O' && message[1] == 8 && ReadBE16(message + 2) == kRobustPort;
}

}  // namespace realaudio
