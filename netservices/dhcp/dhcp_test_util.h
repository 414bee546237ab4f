// Shared by the DHCP server's tests: a client's message as bytes.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/os/win_types.h"

namespace dhcp_testing {

class MessageBuilder {
 public:
  // A 300-byte request from hardware address `mac` (6 bytes).
  explicit MessageBuilder(BYTE type, const std::vector<BYTE>& mac = {0, 1, 2, 3, 4, 5})
      : bytes_(240, 0) {
    bytes_[0] = 1;
    bytes_[1] = 1;
    bytes_[2] = static_cast<BYTE>(mac.size());
    bytes_[4] = 0x12;
    bytes_[5] = 0x34;
    std::memcpy(bytes_.data() + 28, mac.data(), std::min<std::size_t>(mac.size(), 16));
    bytes_[236] = 99;
    bytes_[237] = 130;
    bytes_[238] = 83;
    bytes_[239] = 99;
    if (type != 0) Option(53, {type});
  }
  MessageBuilder& Option(BYTE code, const std::vector<BYTE>& data) {
    bytes_.push_back(code);
    bytes_.push_back(static_cast<BYTE>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  MessageBuilder& Address(BYTE code, DWORD a) {
    return Option(code, {static_cast<BYTE>(a >> 24), static_cast<BYTE>(a >> 16),
                         static_cast<BYTE>(a >> 8), static_cast<BYTE>(a)});
  }
  MessageBuilder& Name(const std::string& name) {
    return Option(12, std::vector<BYTE>(name.begin(), name.end()));
  }
  MessageBuilder& Field(int offset, DWORD a) {
    bytes_[offset] = static_cast<BYTE>(a >> 24);
    bytes_[offset + 1] = static_cast<BYTE>(a >> 16);
    bytes_[offset + 2] = static_cast<BYTE>(a >> 8);
    bytes_[offset + 3] = static_cast<BYTE>(a);
    return *this;
  }
  MessageBuilder& Raw(const std::vector<BYTE>& raw) {
    bytes_.insert(bytes_.end(), raw.begin(), raw.end());
    return *this;
  }
  // END and padding to 300 bytes, in a 1024-byte buffer.
  std::vector<BYTE> Build() const {
    std::vector<BYTE> out = bytes_;
    out.push_back(255);
    if (out.size() < 300) out.resize(300, 0);
    length = static_cast<int>(out.size());
    out.resize(1024, 0);
    return out;
  }
  mutable int length = 0;

 private:
  std::vector<BYTE> bytes_;
};

// The options of a reply in the order written (options area only).
inline std::vector<std::pair<BYTE, std::vector<BYTE>>> ReplyOptions(const BYTE* p, int length) {
  std::vector<std::pair<BYTE, std::vector<BYTE>>> out;
  int at = 240;
  while (at < length && p[at] != 255) {
    if (p[at] == 0) {
      ++at;
      continue;
    }
    const int size = p[at + 1];
    out.push_back({p[at], std::vector<BYTE>(p + at + 2, p + at + 2 + size)});
    at += 2 + size;
  }
  return out;
}

inline DWORD Field(const BYTE* p, int offset) {
  return (DWORD{p[offset]} << 24) | (DWORD{p[offset + 1]} << 16) | (DWORD{p[offset + 2]} << 8) |
         DWORD{p[offset + 3]};
}

}  // namespace dhcp_testing
