#include "netservices/dhcp/dhcp_message.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

DWORD ReadAddress(const BYTE* p) {
  return (DWORD{p[0]} << 24) | (DWORD{p[1]} << 16) | (DWORD{p[2]} << 8) | DWORD{p[3]};
}

void WriteAddress(BYTE* p, DWORD value) {
  p[0] = static_cast<BYTE>(value >> 24);
  p[1] = static_cast<BYTE>(value >> 16);
  p[2] = static_cast<BYTE>(value >> 8);
  p[3] = static_cast<BYTE>(value);
}

constexpr int kAddressOffsets[] = {12, 16, 20, 24};

}  // namespace

bool IsValidHostName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '-') return false;
    if (++label > 63) return false;
  }
  return label != 0;
}

bool ParseDhcpRequest(const BYTE* packet, int length, CDhcpRequest& out) {
  out = CDhcpRequest();
  if (packet == nullptr || length < dhcp_wire::kMinimumLength) return false;
  out.ciaddr = ReadAddress(packet + 12);
  out.giaddr = ReadAddress(packet + 24);
  out.requested = out.ciaddr;
  const int hlen = std::min<int>(packet[2], 16);
  char digits[3];
  for (int i = 0; i < hlen; ++i) {
    std::snprintf(digits, sizeof digits, "%02X", packet[28 + i]);
    out.hardware += digits;
  }
  int at = dhcp_wire::kOptionsOffset;
  while (at < length) {
    const BYTE code = packet[at];
    if (code == dhcp_wire::kPad) {
      ++at;
      continue;
    }
    if (code == dhcp_wire::kEnd) break;
    if (at + 1 >= length) break;
    const int size = packet[at + 1];
    const BYTE* data = packet + at + 2;
    if (at + 2 + size > length) break;
    switch (code) {
      case 12: {
        std::string name(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
        const std::size_t nul = name.find('\0');
        if (nul != std::string::npos) name.resize(nul);
        out.host_name = IsValidHostName(name) ? name : std::string();
        break;
      }
      case 50:
        if (size == 4) out.requested = ReadAddress(data);
        break;
      case 53:
        if (size == 1) out.message_type = data[0];
        break;
      case 54:
        if (size == 4) {
          out.server_id = ReadAddress(data);
          out.has_server_id = true;
        }
        break;
      case 55:
        out.requested_options.assign(data, data + size);
        break;
      default:
        break;
    }
    at += 2 + size;
  }
  return true;
}

void CDHCPReplyBuilder::ClearOptions() {
  std::memset(packet_ + dhcp_wire::kOptionsOffset, 0, dhcp_wire::kOptionsRoom + 1);
  packet_[dhcp_wire::kOptionsOffset] = dhcp_wire::kEnd;
  stage_ = 0;
  position_ = dhcp_wire::kOptionsOffset;
  room_ = dhcp_wire::kOptionsRoom;
  overload_at_ = -1;
  end_of_options_ = dhcp_wire::kOptionsOffset + 1;
  written_.reset();
}

void CDHCPReplyBuilder::SetAddress(DWORD value, int which) {
  if (which < 0 || which > 3) return;
  WriteAddress(packet_ + kAddressOffsets[which], value);
}

DWORD CDHCPReplyBuilder::GetAddress(int which) const {
  if (which < 0 || which > 3) return 0;
  return ReadAddress(packet_ + kAddressOffsets[which]);
}

void CDHCPReplyBuilder::AddAddressOption(BYTE code, DWORD value) {
  BYTE data[4];
  WriteAddress(data, value);
  AddOption(code, 4, data);
}

void CDHCPReplyBuilder::AddOption(BYTE code, BYTE length, const BYTE* data) {
  if (written_.test(code)) return;
  written_.set(code);
  constexpr int kFileRoom = 127;
  constexpr int kSnameRoom = 63;
  // An option too long for every area left is dropped before any area is
  // opened for it: the options behind it still find the room it did not
  // take.
  if (stage_ == 0 && room_ < length + 5 && kFileRoom < length + 2 && kSnameRoom < length + 2) {
    return;
  }
  if (stage_ == 1 && room_ < length + 2 && kSnameRoom < length + 2) return;
  if (stage_ == 0 && room_ < length + 5) {
    // Option 52 = 1 and END close the options area; the file field
    // follows.
    packet_[position_] = 52;
    packet_[position_ + 1] = 1;
    packet_[position_ + 2] = 1;
    overload_at_ = position_ + 2;
    packet_[position_ + 3] = dhcp_wire::kEnd;
    std::memset(packet_ + 108, 0, 128);
    packet_[108] = dhcp_wire::kEnd;
    position_ = 108;
    room_ = kFileRoom;
    stage_ = 1;
  }
  if (stage_ == 1 && room_ < length + 2) {
    if (overload_at_ >= 0) packet_[overload_at_] = 3;
    std::memset(packet_ + 44, 0, 64);
    packet_[44] = dhcp_wire::kEnd;
    position_ = 44;
    room_ = kSnameRoom;
    stage_ = 2;
  }
  if (stage_ == 2 && room_ < length + 2) return;
  packet_[position_] = code;
  packet_[position_ + 1] = length;
  if (length != 0) std::memcpy(packet_ + position_ + 2, data, length);
  position_ += length + 2;
  room_ -= length + 2;
  packet_[position_] = dhcp_wire::kEnd;
  if (stage_ == 0) end_of_options_ = position_ + 1;
}

int CDHCPReplyBuilder::ReplyLength(int received) const {
  // With the overload areas in use the options area ends at its option 52.
  const int end = stage_ == 0 ? end_of_options_ : overload_at_ + 2;
  return std::max(received, end);
}
