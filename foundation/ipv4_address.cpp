#include "foundation/ipv4_address.h"

#include <cstdio>

#include "platform/os/sockets.h"

BOOL IsPrivateAddress(DWORD a) {
  if ((a & 0xFF000000u) == 0x0A000000u) return TRUE;
  if ((a & 0xFFF00000u) == 0xAC100000u) return TRUE;
  if ((a & 0xFFFF0000u) == 0xC0A80000u) return TRUE;
  return a == 0x7F000001u;
}

DWORD GetClassfulMask(DWORD a) {
  if ((a & 0x80000000u) == 0) return 0xFF000000u;
  if ((a & 0xC0000000u) == 0x80000000u) return 0xFFFF0000u;
  if ((a & 0xE0000000u) == 0xC0000000u) return 0xFFFFFF00u;
  return 0xFFFFFFE0u;
}

BOOL IsSameClassfulNetwork(DWORD a, DWORD b) {
  DWORD mask = GetClassfulMask(a);
  return (a & mask) == (b & mask);
}

DWORD ParseDottedQuad(const char* text) {
  if (text == nullptr) return 0xFFFFFFFFu;
  return ntohl(winsock::inet_addr(text));
}

void FormatDottedQuad(DWORD a, std::string& out) {
  // By hand: every log line and history record of every session has one.
  char buf[16];
  char* p = buf;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned octet = (a >> shift) & 0xFF;
    if (octet >= 100) *p++ = static_cast<char>('0' + octet / 100);
    if (octet >= 10) *p++ = static_cast<char>('0' + octet / 10 % 10);
    *p++ = static_cast<char>('0' + octet % 10);
    if (shift > 0) *p++ = '.';
  }
  out.assign(buf, static_cast<std::size_t>(p - buf));
}

std::string FormatDottedQuad(DWORD address) {
  std::string out;
  FormatDottedQuad(address, out);
  return out;
}
