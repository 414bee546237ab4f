#include "platform/os/os_version.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/os/errors.h"

namespace trovane::platform {

void ParseKernelRelease(const char* release, OSVERSIONINFOA& info) {
  DWORD numbers[3] = {0, 0, 0};
  const char* p = release;
  for (int i = 0; i < 3; ++i) {
    if (*p < '0' || *p > '9') break;
    char* end = nullptr;
    unsigned long value = std::strtoul(p, &end, 10);
    numbers[i] = value > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<DWORD>(value);
    p = end;
    // A dot followed by another number goes on; anything else is the rest.
    if (i < 2 && p[0] == '.' && p[1] >= '0' && p[1] <= '9') {
      ++p;
    } else {
      break;
    }
  }
  info.dwMajorVersion = numbers[0];
  info.dwMinorVersion = numbers[1];
  info.dwBuildNumber = numbers[2];
  info.dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::strncpy(info.szCSDVersion, p, sizeof(info.szCSDVersion) - 1);
  info.szCSDVersion[sizeof(info.szCSDVersion) - 1] = '\0';
}

}  // namespace trovane::platform

BOOL GetVersionExA(OSVERSIONINFOA* info) {
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct utsname names;
  if (uname(&names) != 0) {
    SetLastError(trovane::platform::Win32ErrorFromErrno(errno));
    return FALSE;
  }
  trovane::platform::ParseKernelRelease(names.release, *info);
  return TRUE;
}
