#include "platform/os/errors.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <thread>

namespace {

using trovane::platform::Win32ErrorFromErrno;
using trovane::platform::WsaErrorFromErrno;
using trovane::platform::WsaErrorFromGai;

struct Mapping {
  int from;
  int to;
};

TEST(ErrnoMapping, SocketErrnosMapToTheirWindowsSocketsCodes) {
  const Mapping table[] = {
      {0, 0},
      {EINTR, WSAEINTR},
      {EACCES, WSAEACCES},
      {EINVAL, WSAEINVAL},
      {EMFILE, WSAEMFILE},
      {EAGAIN, WSAEWOULDBLOCK},
      // A non-blocking connect in progress is "would block" to the callers.
      {EINPROGRESS, WSAEWOULDBLOCK},
      {EALREADY, WSAEALREADY},
      {ENOTSOCK, WSAENOTSOCK},
      {EBADF, WSAENOTSOCK},
      {EMSGSIZE, WSAEMSGSIZE},
      {EADDRINUSE, WSAEADDRINUSE},
      {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
      {ENETDOWN, WSAENETDOWN},
      {ENETUNREACH, WSAENETUNREACH},
      {ECONNABORTED, WSAECONNABORTED},
      {ECONNRESET, WSAECONNRESET},
      {EPIPE, WSAECONNRESET},
      {ENOBUFS, WSAENOBUFS},
      {EISCONN, WSAEISCONN},
      {ENOTCONN, WSAENOTCONN},
      {ESHUTDOWN, WSAESHUTDOWN},
      {ETIMEDOUT, WSAETIMEDOUT},
      {ECONNREFUSED, WSAECONNREFUSED},
      {EHOSTUNREACH, WSAEHOSTUNREACH},
      {EHOSTDOWN, WSAEHOSTDOWN},
      {EAFNOSUPPORT, WSAEAFNOSUPPORT},
      {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
      {ENOPROTOOPT, WSAENOPROTOOPT},
      {EOPNOTSUPP, WSAEOPNOTSUPP},
      {EDESTADDRREQ, WSAEDESTADDRREQ},
      {EXDEV, WSAEINVAL},  // no counterpart
  };
  for (const Mapping& m : table) EXPECT_EQ(WsaErrorFromErrno(m.from), m.to) << "errno " << m.from;
}

TEST(ErrnoMapping, FileAndSystemErrnosMapToWin32Codes) {
  const Mapping table[] = {
      {0, static_cast<int>(ERROR_SUCCESS)},
      {ENOENT, static_cast<int>(ERROR_FILE_NOT_FOUND)},
      {ENOTDIR, static_cast<int>(ERROR_PATH_NOT_FOUND)},
      {EACCES, static_cast<int>(ERROR_ACCESS_DENIED)},
      {EPERM, static_cast<int>(ERROR_ACCESS_DENIED)},
      {EBADF, static_cast<int>(ERROR_INVALID_HANDLE)},
      {ENOMEM, static_cast<int>(ERROR_NOT_ENOUGH_MEMORY)},
      {EINVAL, static_cast<int>(ERROR_INVALID_PARAMETER)},
      {EEXIST, static_cast<int>(ERROR_ALREADY_EXISTS)},
      {ENOSPC, static_cast<int>(ERROR_DISK_FULL)},
      {ENOTEMPTY, static_cast<int>(ERROR_DIR_NOT_EMPTY)},
      {ENAMETOOLONG, static_cast<int>(ERROR_FILENAME_EXCED_RANGE)},
      {ETIMEDOUT, static_cast<int>(ERROR_TIMEOUT)},
      {EPIPE, static_cast<int>(ERROR_BROKEN_PIPE)},
      {EIO, static_cast<int>(ERROR_IO_DEVICE)},
      {ECHILD, static_cast<int>(ERROR_GEN_FAILURE)},  // no counterpart
  };
  for (const Mapping& m : table)
    EXPECT_EQ(static_cast<int>(Win32ErrorFromErrno(m.from)), m.to) << "errno " << m.from;
}

TEST(ErrnoMapping, NameLookupResultsMapToHostErrors) {
  const Mapping table[] = {
      {0, 0},
      {EAI_NONAME, WSAHOST_NOT_FOUND},
      {EAI_AGAIN, WSATRY_AGAIN},
      {EAI_FAIL, WSANO_RECOVERY},
      {EAI_MEMORY, WSAENOBUFS},
  };
  for (const Mapping& m : table) EXPECT_EQ(WsaErrorFromGai(m.from), m.to) << "gai " << m.from;
}

TEST(LastError, IsPerThreadAndSharedByBothFamilies) {
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(WSAGetLastError(), static_cast<int>(ERROR_ACCESS_DENIED));
  WSASetLastError(WSAECONNRESET);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAECONNRESET));
  DWORD seen_elsewhere = 1;
  std::thread([&] { seen_elsewhere = GetLastError(); }).join();
  EXPECT_EQ(seen_elsewhere, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAECONNRESET));
}

TEST(LastError, SetFromErrnoRecordsTheMappedCode) {
  errno = ECONNREFUSED;
  EXPECT_EQ(trovane::platform::SetLastWsaErrorFromErrno(), WSAECONNREFUSED);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  errno = ENOENT;
  EXPECT_EQ(trovane::platform::SetLastErrorFromErrno(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
