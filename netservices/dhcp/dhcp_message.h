// The DHCP message as the server reads and rewrites it: the request's
// fields and options (ParseDhcpRequest) and the reply builder that writes
// options in place, moving into the file and sname fields behind an
// option overload when the options area is full (CDHCPReplyBuilder).
// Multi-byte fields are in network byte order on the wire, host order here.
#pragma once

#include <bitset>
#include <string>
#include <vector>

#include "platform/os/win_types.h"

namespace dhcp_wire {
inline constexpr int kMinimumLength = 241;  // header, cookie and one option byte
inline constexpr int kOptionsOffset = 240;
inline constexpr int kOptionsRoom = 307;     // END not counted
inline constexpr int kPacketSize = 1024;
inline constexpr BYTE kEnd = 255;
inline constexpr BYTE kPad = 0;
inline constexpr BYTE kDiscover = 1;
inline constexpr BYTE kOffer = 2;
inline constexpr BYTE kRequest = 3;
inline constexpr BYTE kDecline = 4;
inline constexpr BYTE kAck = 5;
inline constexpr BYTE kNak = 6;
inline constexpr BYTE kRelease = 7;
}  // namespace dhcp_wire

// What the server keeps of one received message.
struct CDhcpRequest {
  DWORD ciaddr = 0;
  DWORD giaddr = 0;
  DWORD requested = 0;       // option 50, else ciaddr
  DWORD server_id = 0;       // option 54
  bool has_server_id = false;
  BYTE message_type = 0;     // option 53; 0 for BOOTP
  std::string host_name;     // option 12, empty when absent or not a valid host name
  std::string hardware;      // chaddr's first hlen (at most 16) bytes, "%02X" each
  std::vector<BYTE> requested_options;  // option 55, in order
};

// FALSE for a message shorter than dhcp_wire::kMinimumLength (nothing is
// read from it). Options 50, 53 and 54 of another length than their own
// are ignored; an option running past the end ends the walk.
bool ParseDhcpRequest(const BYTE* packet, int length, CDhcpRequest& out);

// Letters, digits and '-' in labels of 1 to 63 characters separated by
// dots, 255 characters in all at most.
bool IsValidHostName(const std::string& name);

class CDHCPReplyBuilder {
 public:
  // `packet` holds kPacketSize bytes: the received message, rewritten.
  explicit CDHCPReplyBuilder(BYTE* packet) : packet_(packet) {}

  // Zeroes the options area and writes END at its start; resets the areas.
  void ClearOptions();
  // which: 0 ciaddr, 1 yiaddr, 2 siaddr, 3 giaddr.
  void SetAddress(DWORD value, int which);
  DWORD GetAddress(int which) const;
  // Appends one option unless its code is in the reply already; an option
  // that fits nowhere is dropped.
  void AddOption(BYTE code, BYTE length, const BYTE* data);
  void AddAddressOption(BYTE code, DWORD value);
  bool HasOption(BYTE code) const { return written_.test(code); }
  // The bytes to send: the received length, extended to the END written.
  int ReplyLength(int received) const;

 private:
  BYTE* packet_;
  int stage_ = 0;
  int position_ = dhcp_wire::kOptionsOffset;
  int room_ = dhcp_wire::kOptionsRoom;
  int overload_at_ = -1;
  int end_of_options_ = dhcp_wire::kOptionsOffset + 1;
  std::bitset<256> written_;
};
