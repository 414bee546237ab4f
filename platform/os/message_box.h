// Message boxes. The program has no desktop to show them on, so a box
// prints its text on standard output and answers as if its first button
// were pressed; the caption and icon only say how a desktop would show it.
#pragma once

#include "platform/os/win_types.h"

inline constexpr UINT MB_OK = 0x00000000;
inline constexpr UINT MB_ICONSTOP = 0x00000010;
inline constexpr UINT MB_ICONERROR = MB_ICONSTOP;
inline constexpr UINT MB_ICONINFORMATION = 0x00000040;
inline constexpr UINT MB_SERVICE_NOTIFICATION = 0x00200000;

inline constexpr int IDOK = 1;

// Prints `text` followed by a line feed on standard output and flushes it.
// Returns IDOK. Any thread; a null text prints an empty line.
int MessageBox(HWND owner, const char* text, const char* caption, UINT type);
