#include "platform/os/os_version.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>

#include "platform/os/errors.h"

namespace {

TEST(OsVersion, KernelReleaseGivesMajorMinorBuildAndTheRest) {
  struct Case {
    const char* release;
    DWORD major, minor, build;
    const char* rest;
  } cases[] = {
      {"6.1.0-18-amd64", 6, 1, 0, "-18-amd64"},
      {"5.15.153.1-microsoft-standard-WSL2", 5, 15, 153, ".1-microsoft-standard-WSL2"},
      {"4.9", 4, 9, 0, ""},
      {"3", 3, 0, 0, ""},
      {"6.8.0+", 6, 8, 0, "+"},
      {"6.", 6, 0, 0, "."},
      {"", 0, 0, 0, ""},
      {"custom", 0, 0, 0, "custom"},
      {"99999999999.2.3", 0xFFFFFFFFu, 2, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    OSVERSIONINFOA info{};
    trovane::platform::ParseKernelRelease(c.release, info);
    EXPECT_EQ(info.dwMajorVersion, c.major);
    EXPECT_EQ(info.dwMinorVersion, c.minor);
    EXPECT_EQ(info.dwBuildNumber, c.build);
    EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(std::string(info.szCSDVersion), c.rest);
  }
}

TEST(OsVersion, ReportsTheRunningKernelAndRefusesAWrongSize) {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof(info);
  ASSERT_TRUE(GetVersionExA(&info));
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion),
            std::string(names.release).substr(0, std::to_string(info.dwMajorVersion).size() + 1 +
                                                     std::to_string(info.dwMinorVersion).size()));

  OSVERSIONINFOA wrong{};
  wrong.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExA(&wrong));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(GetVersionExA(nullptr));
}

}  // namespace
