// The fields of an XDMA client datagram that the proxy reads or writes:
// byte 0 its kind ('X' carries a file name at 52, 'R' ends the session),
// byte 1 whose bit 0 the gateway sets, the target's IPv4 address at 4 and
// port at 8 (network order), and the NUL-terminated file name at 52.
// Nothing past a datagram's length is ever read: a datagram too short for
// the fields it must hold is malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xdma {

inline constexpr char kWithFileName = 'X';
inline constexpr char kRelease = 'R';
inline constexpr std::size_t kPortOffset = 8;
inline constexpr std::size_t kMinimumLength = 10;  // up to the port
inline constexpr std::size_t kFileNameOffset = 52;

// The target port of a first datagram: the port's decimal text without a
// last digit 4 (7004 gives 700, 4 gives 0, 8000 stays 8000).
std::uint32_t TargetPort(std::uint32_t named_port);

// Whether a client datagram holds the fields it must: the port, and for an
// 'X' datagram whose name is read (`needs_name`), the name and its NUL.
bool IsWellFormed(const char* data, std::size_t length, bool needs_name);

// The file name of a well-formed 'X' datagram.
std::string FileName(const char* data, std::size_t length);

}  // namespace xdma
