// IPv4 addresses as the system keeps them: 32-bit numbers in host order,
// first octet in the most significant byte.
#pragma once

#include <string>

#include "platform/os/win_types.h"

// 10/8, 172.16/12, 192.168/16, and 127.0.0.1 exactly (not the rest of
// 127/8).
BOOL IsPrivateAddress(DWORD address);

// The mask of the address's class: A 255.0.0.0, B 255.255.0.0, C
// 255.255.255.0, D and E 255.255.255.224.
DWORD GetClassfulMask(DWORD address);

// TRUE when `a` and `b` agree under the mask of a's class.
BOOL IsSameClassfulNetwork(DWORD a, DWORD b);

// The address that inet_addr reads from `text` (all its forms: a, a.b,
// a.b.c, a.b.c.d, octal and hex parts), in host order; text it rejects gives
// 0xFFFFFFFF, the same as "255.255.255.255".
DWORD ParseDottedQuad(const char* text);

// "%u.%u.%u.%u", first octet first.
void FormatDottedQuad(DWORD address, std::string& out);
std::string FormatDottedQuad(DWORD address);
