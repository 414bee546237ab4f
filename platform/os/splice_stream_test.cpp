// The splice relay between two stream sockets: every byte arrives once and
// in order, and the notifications follow the rules of a recv/send relay
// (reactor.h): read again while data remains, close after the last data,
// a reset with its error, a send into a closed peer that fails without
// killing the process.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/os/reactor.h"
#include "platform/os/sockets.h"
#include "test_support/loopback_sockets.h"

namespace {

using namespace trovane::test_support;

std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

std::string ReadAll(SOCKET s, std::size_t size) {
  std::string got;
  std::vector<char> buf(65536);
  while (got.size() < size) {
    int n = winsock::recv(s, buf.data(), static_cast<int>(buf.size()), 0);
    if (n <= 0) break;
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  return got;
}

struct SpliceCase {
  std::size_t size;
  int unsent_limit;  // TCP_NOTSENT_LOWAT of the destination, 0 for none
};

class SpliceBytesTest : public ::testing::TestWithParam<SpliceCase> {};

TEST_P(SpliceBytesTest, ArriveWholeAndInOrder) {
  // in.client -> in.server =relay=> out.client -> out.server
  Pair in;
  Pair out;
  const std::string data = Pattern(GetParam().size);
  if (const int limit = GetParam().unsent_limit; limit > 0) {
    // A destination that takes only what it can send at once makes the
    // relay wait for room at almost every piece.
    ASSERT_EQ(0, winsock::setsockopt(out.client, IPPROTO_TCP, TCP_NOTSENT_LOWAT,
                                     reinterpret_cast<const char*>(&limit), sizeof limit));
  }
  std::thread writer([&] {
    EXPECT_EQ(static_cast<int>(data.size()),
              winsock::send(in.client, data.data(), static_cast<int>(data.size()), 0));
  });
  std::string got;
  std::thread reader([&] { got = ReadAll(out.server, data.size()); });
  winsock::SplicePipe pipe;
  std::size_t moved = 0;
  while (moved < data.size()) {
    int n = winsock::SpliceStream(in.server, out.client, pipe, 256 * 1024);
    ASSERT_NE(SOCKET_ERROR, n) << WSAGetLastError();
    if (n == 0) {
      WSAPOLLFD entry{in.server, POLLIN, 0};
      winsock::WSAPoll(&entry, 1, 1000);
    }
    moved += static_cast<std::size_t>(n);
  }
  writer.join();
  reader.join();
  EXPECT_EQ(data.size(), moved);
  EXPECT_TRUE(got == data) << "the bytes came out changed";
}

INSTANTIATE_TEST_SUITE_P(Sizes, SpliceBytesTest,
                         ::testing::Values(SpliceCase{1, 0}, SpliceCase{4096, 0},
                                           SpliceCase{65536, 0}, SpliceCase{65537, 0},
                                           SpliceCase{1 << 20, 0}, SpliceCase{5 << 20, 0},
                                           SpliceCase{1 << 20, 16 * 1024},
                                           SpliceCase{5 << 20, 4096}));

TEST(SpliceStream, ReadIsReportedAgainWhileDataRemainsAndNotOnceDrained) {
  Pair in;
  Pair out;
  EventLog log;
  ASSERT_EQ(300, SendText(in.client, std::string(300, 'x')));
  ASSERT_TRUE(WaitPending(in.server, 300));
  ASSERT_EQ(0, log.Select(in.server, FD_READ | FD_CLOSE));
  ASSERT_TRUE(log.WaitFor(in.server, FD_READ));
  winsock::SplicePipe pipe;
  ASSERT_EQ(100, winsock::SpliceStream(in.server, out.client, pipe, 100));
  EXPECT_EQ(1, Count(log.Collect(), in.server, FD_READ)) << "200 bytes remain";
  ASSERT_EQ(200, winsock::SpliceStream(in.server, out.client, pipe, 1000));
  EXPECT_EQ(0, Count(log.Collect(), in.server, FD_READ)) << "drained";
  // Nothing pending: 0, and the next data is reported as after a recv.
  EXPECT_EQ(0, winsock::SpliceStream(in.server, out.client, pipe, 1000));
  ASSERT_EQ(5, SendText(in.client, "later"));
  EXPECT_TRUE(log.WaitFor(in.server, FD_READ));
  EXPECT_EQ(std::string(300, 'x'), ReadAll(out.server, 300));
}

TEST(SpliceStream, CloseIsReportedOnceTheLastDataHasGoneOn) {
  Pair in;
  Pair out;
  EventLog log;
  ASSERT_EQ(100, SendText(in.client, std::string(100, 'd')));
  ASSERT_EQ(0, winsock::shutdown(in.client, SD_SEND));
  ASSERT_TRUE(WaitPending(in.server, 100));
  ASSERT_EQ(0, log.Select(in.server, FD_READ | FD_CLOSE));
  EXPECT_EQ(0, Count(log.Collect(), in.server, FD_CLOSE)) << "data is still pending";
  winsock::SplicePipe pipe;
  ASSERT_EQ(60, winsock::SpliceStream(in.server, out.client, pipe, 60));
  EXPECT_EQ(0, Count(log.Collect(), in.server, FD_CLOSE));
  ASSERT_EQ(40, winsock::SpliceStream(in.server, out.client, pipe, 60));
  int error = -1;
  ASSERT_TRUE(log.WaitFor(in.server, FD_CLOSE, &error));
  EXPECT_EQ(0, error);
  EXPECT_EQ(0, winsock::SpliceStream(in.server, out.client, pipe, 60));
  // A half-closed source leaves the other direction as it was.
  ASSERT_EQ(4, SendText(out.server, "back"));
  ASSERT_TRUE(WaitPending(out.client, 4));
  ASSERT_EQ(4, winsock::SpliceStream(out.client, in.server, pipe, 60));
  EXPECT_EQ("back", ReadAll(in.client, 4));
  EXPECT_EQ(100u, ReadAll(out.server, 100).size());
}

TEST(SpliceStream, ResetOfTheSourceFailsWith10054) {
  Pair in;
  Pair out;
  EventLog log;
  ASSERT_EQ(0, log.Select(in.server, FD_READ | FD_CLOSE));
  linger abort_close{1, 0};
  ASSERT_EQ(0, winsock::setsockopt(in.client, SOL_SOCKET, SO_LINGER,
                                   reinterpret_cast<const char*>(&abort_close), sizeof abort_close));
  ASSERT_EQ(0, winsock::closesocket(in.client));
  in.client = INVALID_SOCKET;
  int error = 0;
  ASSERT_TRUE(log.WaitFor(in.server, FD_CLOSE, &error));
  EXPECT_EQ(WSAECONNRESET, error);
  winsock::SplicePipe pipe;
  EXPECT_EQ(SOCKET_ERROR, winsock::SpliceStream(in.server, out.client, pipe, 100));
  EXPECT_EQ(WSAECONNRESET, WSAGetLastError());
}

TEST(SpliceStream, IntoAClosedPeerFailsWithoutKillingTheProcess) {
  Pair in;
  Pair out;
  ASSERT_EQ(0, winsock::closesocket(out.server));
  out.server = INVALID_SOCKET;
  winsock::SplicePipe pipe;
  int result = 0;
  // The first bytes may still be taken by the kernel; the peer's reset
  // makes a later splice fail, as a send would.
  for (int i = 0; i < 50 && result != SOCKET_ERROR; ++i) {
    ASSERT_EQ(1000, SendText(in.client, std::string(1000, 'z')));
    ASSERT_TRUE(WaitPending(in.server, 1000));
    result = winsock::SpliceStream(in.server, out.client, pipe, 1000);
    Sleep(5);
  }
  EXPECT_EQ(SOCKET_ERROR, result);
  EXPECT_TRUE(WSAGetLastError() == WSAECONNRESET || WSAGetLastError() == WSAECONNABORTED)
      << WSAGetLastError();
}

TEST(SpliceStream, StaleHandleAndDatagramSocketAreRefused) {
  Pair p;
  SOCKET stale = winsock::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, winsock::closesocket(stale));
  winsock::SplicePipe pipe;
  EXPECT_EQ(SOCKET_ERROR, winsock::SpliceStream(stale, p.client, pipe, 10));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
  SOCKET datagram = BoundDatagram();
  EXPECT_EQ(SOCKET_ERROR, winsock::SpliceStream(datagram, p.client, pipe, 10));
  EXPECT_EQ(WSAEOPNOTSUPP, WSAGetLastError());
  winsock::closesocket(datagram);
}

}  // namespace
