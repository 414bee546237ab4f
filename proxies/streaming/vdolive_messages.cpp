#include "proxies/streaming/vdolive_messages.h"

#include <cstring>

#include "proxies/streaming/wire_fields.h"

namespace vdolive {

bool IsLengthValid(std::uint32_t length) {
  return length >= 4 && length <= kMessageBuffer - 4;
}

bool ReadString(const std::string& message, std::size_t offset, std::string& text,
                std::size_t& next) {
  if (offset > message.size() || message.size() - offset < 4) return false;
  const std::uint32_t length = ReadBE32(message, offset);
  const std::size_t start = offset + 4;
  if (length > message.size() - start) return false;
  text = message.substr(start, length);
  const std::size_t padded = (static_cast<std::size_t>(length) + 3) / 4 * 4;
  next = start + padded;
  return true;
}

bool ParseProxyRequest(const std::string& message, ProxyRequest& out) {
  if (message.size() < 12) return false;
  out.port = ReadBE32(message, 8);
  std::size_t next = 0;
  if (!ReadString(message, 12, out.server, next)) return false;
  std::size_t end = 0;
  return ReadString(message, next, out.file, end);
}

bool FindAnnouncedPort(const std::string& message, std::string& text, std::size_t& port_offset) {
  std::size_t next = 0;
  if (!ReadString(message, kHeader, text, next)) return false;
  if (next > message.size() || message.size() - next < 12) return false;
  port_offset = next + 8;
  return true;
}

bool IsStreamStart(const std::string& message) {
  return message.size() >= kStreamStartPort + 4 &&
         std::memcmp(message.data() + 8, "VDO Live", 8) == 0;
}

}  // namespace vdolive
