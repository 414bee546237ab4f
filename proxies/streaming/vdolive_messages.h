// The VDOLive proxy's control messages: a 32-bit big-endian length (the
// bytes after it), a 32-bit type, then the type's fields; strings are a
// 32-bit length and that many bytes, padded with zero bytes to a multiple
// of 4. Every field is checked against the message's end: a string or a
// value that would lie past it makes the message malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vdolive {

inline constexpr std::uint32_t kStreamStart = 1;
inline constexpr std::uint32_t kPortRequest = 6;
inline constexpr std::uint32_t kProxyRequest = 32;
// The most a control message (length field included) may take: the
// session's one message buffer.
inline constexpr std::size_t kMessageBuffer = 2048;
inline constexpr std::size_t kHeader = 8;  // length and type
// The datagrams of the relay, by direction.
inline constexpr int kServerDatagram = 2048;
inline constexpr int kPlayerDatagram = 512;

// Whether a message whose length field reads `length` fits the buffer and
// holds its type.
bool IsLengthValid(std::uint32_t length);

// The string at `offset` of `message`: its text and the offset after its
// padding. FALSE when the length or the text lie past the message.
bool ReadString(const std::string& message, std::size_t offset, std::string& text,
                std::size_t& next);

// The type-32 first message: server port, server name and file name.
struct ProxyRequest {
  std::uint32_t port = 0;
  std::string server;
  std::string file;
};
bool ParseProxyRequest(const std::string& message, ProxyRequest& out);

// The type-6 message: its string, and the offset of the player's UDP port
// (the third 32-bit value after the string).
bool FindAnnouncedPort(const std::string& message, std::string& text, std::size_t& port_offset);

// Whether a type-1 message reads "VDO Live" at 8 and holds the player's
// port at 16.
bool IsStreamStart(const std::string& message);
inline constexpr std::size_t kStreamStartPort = 16;

}  // namespace vdolive
