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
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                a & 0xFF);
  out = buf;
}

std::string FormatDottedQuad(DWORD address) {
  std::string out;
  FormatDottedQuad(address, out);
  return out;
}
