// Windows-numbered socket options on the layer's sockets: what an
// application writes in the Windows layout reads back in that layout, and
// reaches the Linux socket as the matching Linux option.
#include "platform/os/windows_socket_options.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace wo = winsock::windows_option;

std::vector<char> Le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

std::uint32_t ReadBack(SOCKET s, int level, int option) {
  char value[16] = {};
  int len = sizeof value;
  EXPECT_EQ(0, winsock::getsockopt_windows(s, level, option, value, &len)) << WSAGetLastError();
  EXPECT_EQ(4, len);
  const auto* b = reinterpret_cast<const unsigned char*>(value);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

class WindowsSocketOptions : public testing::Test {
 protected:
  void SetUp() override { s_ = winsock::socket(AF_INET, SOCK_STREAM, 0); }
  void TearDown() override { winsock::closesocket(s_); }
  int LinuxInt(int level, int option) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(0, winsock::getsockopt(s_, level, option, reinterpret_cast<char*>(&v), &len));
    return v;
  }
  SOCKET s_ = INVALID_SOCKET;
};

struct FlagCase {
  const char* name;
  int level, option, linux_level, linux_option;
};

TEST_F(WindowsSocketOptions, OnOffOptionsReachTheLinuxOptionAndReadBack) {
  const FlagCase cases[] = {
      {"SO_REUSEADDR", wo::kSolSocket, wo::kReuseAddr, SOL_SOCKET, SO_REUSEADDR},
      {"SO_KEEPALIVE", wo::kSolSocket, wo::kKeepAlive, SOL_SOCKET, SO_KEEPALIVE},
      {"SO_BROADCAST", wo::kSolSocket, wo::kBroadcast, SOL_SOCKET, SO_BROADCAST},
      {"SO_OOBINLINE", wo::kSolSocket, wo::kOobInline, SOL_SOCKET, SO_OOBINLINE},
      {"TCP_NODELAY", wo::kIpProtoTcp, wo::kTcpNoDelay, IPPROTO_TCP, TCP_NODELAY},
  };
  for (const FlagCase& c : cases) {
    for (std::uint32_t on : {1u, 0u}) {
      const std::vector<char> v = Le32(on);
      ASSERT_EQ(0, winsock::setsockopt_windows(s_, c.level, c.option, v.data(), 4)) << c.name;
      EXPECT_EQ(on != 0, LinuxInt(c.linux_level, c.linux_option) != 0) << c.name;
      EXPECT_EQ(on != 0, ReadBack(s_, c.level, c.option) != 0) << c.name;
    }
  }
}

TEST_F(WindowsSocketOptions, LingerTravelsAsTwo16BitFieldsAndDontLingerIsItsInverse) {
  const char value[4] = {1, 0, 7, 0};  // on, 7 seconds
  ASSERT_EQ(0, winsock::setsockopt_windows(s_, wo::kSolSocket, wo::kLinger, value, 4));
  linger l{};
  socklen_t len = sizeof l;
  ASSERT_EQ(0, winsock::getsockopt(s_, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&l), &len));
  EXPECT_NE(0, l.l_onoff);
  EXPECT_EQ(7, l.l_linger);
  EXPECT_EQ(0x00070001u, ReadBack(s_, wo::kSolSocket, wo::kLinger));
  EXPECT_EQ(0u, ReadBack(s_, wo::kSolSocket, wo::kDontLinger));

  std::vector<char> on = Le32(1);
  ASSERT_EQ(0, winsock::setsockopt_windows(s_, wo::kSolSocket, wo::kDontLinger, on.data(), 4));
  EXPECT_EQ(1u, ReadBack(s_, wo::kSolSocket, wo::kDontLinger));
  EXPECT_EQ(0u, ReadBack(s_, wo::kSolSocket, wo::kLinger) & 0xFFFF);
  // Lingering again keeps the time-out set before.
  std::vector<char> off = Le32(0);
  ASSERT_EQ(0, winsock::setsockopt_windows(s_, wo::kSolSocket, wo::kDontLinger, off.data(), 4));
  EXPECT_EQ(0x00070001u, ReadBack(s_, wo::kSolSocket, wo::kLinger));
}

TEST_F(WindowsSocketOptions, TimeOutsAreMillisecondsAndBuffersReadBackAsSet) {
  for (int option : {wo::kRcvTimeo, wo::kSndTimeo}) {
    std::vector<char> v = Le32(2500);
    ASSERT_EQ(0, winsock::setsockopt_windows(s_, wo::kSolSocket, option, v.data(), 4));
    timeval tv{};
    const int linux_option = option == wo::kRcvTimeo ? SO_RCVTIMEO : SO_SNDTIMEO;
    ASSERT_EQ(0, winsock::stored_timeout_option(s_, linux_option, tv));
    EXPECT_EQ(2, tv.tv_sec);
    EXPECT_EQ(500000, tv.tv_usec);
    EXPECT_EQ(2500u, ReadBack(s_, wo::kSolSocket, option));
  }
  for (int option : {wo::kSndBuf, wo::kRcvBuf}) {
    std::vector<char> v = Le32(65536);
    ASSERT_EQ(0, winsock::setsockopt_windows(s_, wo::kSolSocket, option, v.data(), 4));
    EXPECT_EQ(65536u, ReadBack(s_, wo::kSolSocket, option));
  }
  EXPECT_EQ(1u, ReadBack(s_, wo::kSolSocket, wo::kType));  // SOCK_STREAM on both
  EXPECT_EQ(0u, ReadBack(s_, wo::kSolSocket, wo::kError));
  EXPECT_EQ(0u, ReadBack(s_, wo::kSolSocket, wo::kAcceptConn));
  EXPECT_EQ(1u, ReadBack(s_, wo::kSolSocket, wo::kRcvLowat));
}

TEST_F(WindowsSocketOptions, DontRouteIsAcceptedButNotApplied) {
  std::vector<char> on = Le32(1);
  ASSERT_EQ(0, winsock::setsockopt_windows(s_, wo::kSolSocket, wo::kDontRoute, on.data(), 4));
  // Linux's SO_DONTROUTE would bypass the routing table for every
  // destination off the local subnets: it is never turned on.
  EXPECT_EQ(0u, ReadBack(s_, wo::kSolSocket, wo::kDontRoute));
}

struct Refusal {
  const char* name;
  int level, option, length;
  bool set;
  int code;
};

TEST_F(WindowsSocketOptions, RefusalsCarryTheWindowsCodes) {
  const Refusal cases[] = {
      {"unknown level", 0x1234, wo::kReuseAddr, 4, true, WSAEINVAL},
      {"unknown level read", 0x1234, wo::kReuseAddr, 4, false, WSAEINVAL},
      {"Linux's SOL_SOCKET number", SOL_SOCKET, wo::kReuseAddr, 4, true, WSAEINVAL},
      {"unknown option", wo::kSolSocket, 0x4000, 4, true, WSAENOPROTOOPT},
      {"SO_DEBUG", wo::kSolSocket, wo::kDebug, 4, true, WSAENOPROTOOPT},
      {"unknown TCP option", wo::kIpProtoTcp, 2, 4, false, WSAENOPROTOOPT},
      {"SO_TYPE is read-only", wo::kSolSocket, wo::kType, 4, true, WSAENOPROTOOPT},
      {"SO_ERROR is read-only", wo::kSolSocket, wo::kError, 4, true, WSAENOPROTOOPT},
      {"SO_RCVLOWAT is read-only", wo::kSolSocket, wo::kRcvLowat, 4, true, WSAENOPROTOOPT},
      {"a 2-byte value", wo::kSolSocket, wo::kRcvBuf, 2, true, WSAEFAULT},
      {"a 2-byte buffer to read into", wo::kSolSocket, wo::kRcvBuf, 2, false, WSAEFAULT},
  };
  for (const Refusal& c : cases) {
    char value[8] = {1, 0, 0, 0};
    int len = c.length;
    WSASetLastError(0);
    const int r = c.set ? winsock::setsockopt_windows(s_, c.level, c.option, value, c.length)
                        : winsock::getsockopt_windows(s_, c.level, c.option, value, &len);
    EXPECT_EQ(SOCKET_ERROR, r) << c.name;
    EXPECT_EQ(c.code, WSAGetLastError()) << c.name;
  }
}

TEST(WindowsSocketOptionsStale, AClosedHandleIsNotASocket) {
  SOCKET s = winsock::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(0, winsock::closesocket(s));
  // A new socket may take the old descriptor; the old handle still names none.
  SOCKET other = winsock::socket(AF_INET, SOCK_DGRAM, 0);
  for (int option : {wo::kReuseAddr, wo::kDontRoute, wo::kLinger, wo::kRcvTimeo}) {
    std::vector<char> v = Le32(1);
    WSASetLastError(0);
    EXPECT_EQ(SOCKET_ERROR, winsock::setsockopt_windows(s, wo::kSolSocket, option, v.data(), 4));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
    char out[4];
    int len = 4;
    EXPECT_EQ(SOCKET_ERROR, winsock::getsockopt_windows(s, wo::kSolSocket, option, out, &len));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
  }
  winsock::closesocket(other);
}

}  // namespace
