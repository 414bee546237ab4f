#include "foundation/hex_text.h"

namespace {
constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";
}  // namespace

void HexEncodeLower(const BYTE* bytes, std::size_t count, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < count; ++i) {
    BYTE b = bytes[i];
    if (b >= 16) out += kLower[b >> 4];
    out += kLower[b & 15];
  }
}

void HexEncodeUpper(const BYTE* bytes, std::size_t count, std::string& out) {
  out.clear();
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out += kUpper[bytes[i] >> 4];
    out += kUpper[bytes[i] & 15];
  }
}
