// The operating system's version, in the shape the Win32 call that the
// gateway's code was written against reports it. Behind it: uname(2).
//
// Linux reports itself as the NT-class platform (VER_PLATFORM_WIN32_NT):
// one kernel for every machine, versioned by its release number, which is
// what the administration program expects of that platform. The kernel
// release "6.1.0-18-amd64" gives major 6, minor 1, build 0 and the text
// after the three numbers ("-18-amd64") as szCSDVersion.
#pragma once

#include "platform/os/win_types.h"

inline constexpr DWORD VER_PLATFORM_WIN32s = 0;
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOA) == 148);

// Fills `info`, whose dwOSVersionInfoSize the caller sets to
// sizeof(OSVERSIONINFOA) first. FALSE with the last error
// ERROR_INVALID_PARAMETER for a null pointer or another size, or the error
// of uname. Any thread.
BOOL GetVersionExA(OSVERSIONINFOA* info);

namespace trovane::platform {

// The version fields of a kernel release text as GetVersionExA reports
// them (numbers that are missing are 0). Exposed for tests.
void ParseKernelRelease(const char* release, OSVERSIONINFOA& info);

}  // namespace trovane::platform
