// The RealAudio proxy's wire formats: the player's proxy control messages
// (16-bit length, command, data), the gateway's status reply, the player's
// stream messages and the server's robust-UDP acceptance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace realaudio {

// Control commands.
inline constexpr int kConnect = 0;
inline constexpr int kHello = 1;
inline constexpr int kServer = 2;
inline constexpr int kServerPort = 3;
inline constexpr int kClientPortOffset = 4;
inline constexpr int kTCPMode = 5;
inline constexpr int kPlayerStatus = 6;

// Texts of the control phase are read into 256 bytes: 255 characters and
// the NUL. No control message is longer than its command and such a text.
inline constexpr std::size_t kTextBuffer = 256;
inline constexpr std::size_t kMaxControlLength = kTextBuffer;
// The data of one player stream message are read into 508 bytes.
inline constexpr std::size_t kStreamDataBuffer = 508;
// Stream message ids.
inline constexpr std::uint32_t kStreamEnd = 0;
inline constexpr std::uint32_t kDataPort = 1;
inline constexpr std::uint32_t kRobustPort = 7;
// The preambles that open each side's stream.
inline constexpr std::size_t kClientPreamble = 5;
inline constexpr std::size_t kServerPreamble = 9;
inline constexpr std::size_t kServerMessage = 10;

// Status codes of the reply.
inline constexpr int kStatusOK = 0;
inline constexpr int kStatusError = 1;
inline constexpr int kStatusBadInfo = 2;

// Whether the control message's length (the bytes after the length field:
// command and data) suits its command. Commands 1, 3, 4 and 5 have one
// fixed length; the texts of 2 and 6 fit the text buffer; unknown commands
// are read whole and ignored, within the same bound. A length of 0 has no
// command at all.
bool IsControlLengthValid(int command, std::size_t length);

// Length (text length + 2, big-endian), 6, the code, the text without NUL.
std::string BuildStatusReply(int code, const std::string& text);

// Whether the server's 10-byte message after its preamble accepts robust
// UDP ('O', 8, type 7); its port is then at bytes 4 and 5.
bool IsRobustUDPAcceptance(const unsigned char* message);

}  // namespace realaudio
