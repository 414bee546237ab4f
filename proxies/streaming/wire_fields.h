// Big-endian fields of the streaming protocols' messages, read and written
// at an offset of a byte string. Callers check the offset against the
// message first; these never look past what they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline std::uint32_t ReadBE16(const unsigned char* p) {
  return (static_cast<std::uint32_t>(p[0]) << 8) | p[1];
}
inline std::uint32_t ReadBE32(const unsigned char* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
inline void WriteBE16(std::string& s, std::size_t at, std::uint32_t v) {
  s[at] = static_cast<char>((v >> 8) & 0xFF);
  s[at + 1] = static_cast<char>(v & 0xFF);
}
inline void WriteBE32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) s[at + k] = static_cast<char>((v >> (24 - 8 * k)) & 0xFF);
}
inline std::uint32_t ReadBE16(const std::string& s, std::size_t at) {
  return ReadBE16(reinterpret_cast<const unsigned char*>(s.data()) + at);
}
inline std::uint32_t ReadBE32(const std::string& s, std::size_t at) {
  return ReadBE32(reinterpret_cast<const unsigned char*>(s.data()) + at);
}
