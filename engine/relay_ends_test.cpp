// How a relay between two connections ends: a close from one side is
// passed on as the end of that direction only, after everything that side
// sent; the relay is over once both have ended, on a reset, or when there
// is nothing to pass the end on to. Real loopback connections; the relay's
// reads are made by the test where a session's read notifications would.
#include "engine/relay_ends.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/x1_socket.h"
#include "platform/os/descriptor_budget.h"
#include "test_support/loopback_sockets.h"
#include "test_support/wait_for.h"

namespace {

using trovane::test_support::Pair;
using trovane::test_support::WaitFor;

// Everything `s` receives until its peer ends the stream (or 5 s pass).
std::string ReadToEnd(SOCKET s) {
  std::string got;
  for (;;) {
    WSAPOLLFD p{s, POLLIN, 0};
    if (winsock::WSAPoll(&p, 1, 5000) <= 0) return got + "<timed out>";
    char buf[16384];
    const int n = winsock::recv(s, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

void SendAll(SOCKET s, const std::string& data) {
  ASSERT_EQ(static_cast<int>(data.size()),
            winsock::send(s, data.data(), static_cast<int>(data.size()), 0));
}

// The application's connection (app_.client its end) and the host's
// (host_.server its end); the gateway's two ends are client_ and server_.
class RelayEndsTest : public ::testing::Test {
 protected:
  RelayEndsTest() {
    client_.Attach(app_.server);
    app_.server = INVALID_SOCKET;
    server_.Attach(host_.client);
    host_.client = INVALID_SOCKET;
  }

  // Moves what has arrived on `from` to `to` until `want` bytes went, as
  // the session's read notifications do.
  void Relay(X1Socket& from, X1Socket& to, std::size_t want) {
    std::size_t moved = 0;
    while (moved < want) {
      WSAPOLLFD p{from.Socket, POLLIN, 0};
      ASSERT_GT(winsock::WSAPoll(&p, 1, 5000), 0);
      moved += static_cast<std::size_t>(from.RelayTo(to, pipe_, CRelayEnds::kDrainStep));
    }
  }

  Pair app_;
  Pair host_;
  X1Socket client_;
  X1Socket server_;
  winsock::SplicePipe pipe_;
  CRelayEnds ends_{client_, server_, pipe_};
};

struct FirstCloser {
  const char* name;
  bool application;
};

class RelayEndsOrderTest : public RelayEndsTest,
                           public ::testing::WithParamInterface<FirstCloser> {};

TEST_P(RelayEndsOrderTest, ACloseEndsOneDirectionAndTheOtherStillFlows) {
  const bool app_first = GetParam().application;
  SOCKET first_peer = app_first ? app_.client : host_.server;
  SOCKET other_peer = app_first ? host_.server : app_.client;
  X1Socket& first = app_first ? client_ : server_;
  X1Socket& other = app_first ? server_ : client_;

  // The closing side's last bytes are still waiting at the gateway: the
  // close passes them on, a small piece at a time, before the end.
  const std::string request(60000, 'r');
  SendAll(first_peer, request);
  ASSERT_EQ(0, winsock::shutdown(first_peer, SD_SEND));
  ASSERT_TRUE(WaitFor([&] { return first.BytesAvailable() == request.size(); }));
  std::string heard;
  std::thread reader([&] { heard = ReadToEnd(other_peer); });
  int steps = 0;
  EXPECT_FALSE(ends_.PassOnClose(first.Socket, 0, [&](X1Socket& from, X1Socket& to) {
    ++steps;
    char piece[4096];
    const int n = from.Receive(piece, sizeof piece, 0);
    if (n > 0) to.Send(piece, n, 0);
    return n;
  }));
  reader.join();
  EXPECT_EQ(request, heard) << "everything, then the end of the stream";
  EXPECT_GT(steps, 10);
  EXPECT_TRUE(ends_.HasEnded(first));
  EXPECT_FALSE(ends_.HasEnded(other));
  EXPECT_FALSE(ends_.IsOver());

  // The other side answers after it has read the end (as `wc -c` does).
  const std::string answer = "60000\n";
  SendAll(other_peer, answer);
  Relay(other, first, answer.size());
  ASSERT_EQ(0, winsock::shutdown(other_peer, SD_SEND));
  EXPECT_TRUE(ends_.PassOnClose(other.Socket, 0)) << "both directions have ended";
  EXPECT_TRUE(ends_.IsOver());
  EXPECT_EQ(answer, ReadToEnd(first_peer));
}

INSTANTIATE_TEST_SUITE_P(EitherSide, RelayEndsOrderTest,
                         ::testing::Values(FirstCloser{"ApplicationFirst", true},
                                           FirstCloser{"HostFirst", false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(RelayEndsTest, TheDefaultDrainMovesEverythingByTheSpliceRelay) {
  const std::string tail(50000, 't');
  SendAll(host_.server, tail);
  ASSERT_EQ(0, winsock::shutdown(host_.server, SD_SEND));
  ASSERT_TRUE(WaitFor([&] { return server_.BytesAvailable() == tail.size(); }));
  std::string heard;
  std::thread reader([&] { heard = ReadToEnd(app_.client); });
  EXPECT_FALSE(ends_.PassOnClose(server_.Socket, 0));
  reader.join();
  EXPECT_EQ(tail, heard);
  EXPECT_EQ(tail.size(), server_.BytesReceived.load());
  EXPECT_EQ(tail.size(), client_.BytesSent.load());
}

TEST_F(RelayEndsTest, AResetEndsTheRelayAtOnce) {
  EXPECT_TRUE(ends_.PassOnClose(client_.Socket, WSAECONNRESET));
  EXPECT_FALSE(ends_.HasEnded(server_));
}

// A client that ends its side while it holds a quarter of its share or
// more in streams may have gone altogether: the relay does not wait for a
// server that might never answer. Below that, the server's answer still
// comes; datagram sockets, which a forger of its address can make, do not
// count.
TEST_F(RelayEndsTest, AClientsEndWaitsForTheServerOnlyWithRoomToSpare) {
  namespace os = trovane::platform;
  os::DescriptorShares shares;
  shares.per_client = 16;  // a quarter: 4
  os::SetDescriptorShares(shares);
  struct Unset {
    ~Unset() { os::SetDescriptorShares(os::DescriptorShares{}); }
  } unset;
  struct Held {
    int streams;
    int datagrams;
    bool over;
  };
  for (const Held held : {Held{1, 0, false}, Held{4, 0, true}, Held{1, 4, false}}) {
    Pair app;
    Pair host;
    X1Socket client;
    X1Socket server;
    client.Attach(app.server);
    app.server = INVALID_SOCKET;
    server.Attach(host.client);
    host.client = INVALID_SOCKET;
    CRelayEnds ends{client, server, pipe_};
    os::ClientDescriptorScope scope(0x0A000009, nullptr);
    os::DescriptorCharge charge;
    ASSERT_TRUE(charge.ChargeOpened(held.streams, false));
    std::vector<os::DescriptorCharge> datagrams(static_cast<std::size_t>(held.datagrams));
    for (os::DescriptorCharge& d : datagrams) ASSERT_TRUE(d.ChargeOpenedDatagram(false));
    const bool over = ends.PassOnClose(client.Socket, 0) != FALSE;
    EXPECT_EQ(held.over, over) << held.streams << " streams, " << held.datagrams << " datagrams";
    if (!over) {
      // The server still hears the end, and its answer still flows.
      EXPECT_EQ("", ReadToEnd(host.server));
      SendAll(host.server, "answer");
      Relay(server, client, 6);
      char got[6];
      EXPECT_EQ(6, winsock::recv(app.client, got, sizeof got, 0));
    }
  }
}

TEST_F(RelayEndsTest, WithoutAnOtherConnectionTheRelayIsOver) {
  server_.Close();
  EXPECT_TRUE(ends_.PassOnClose(client_.Socket, 0));
}

TEST_F(RelayEndsTest, AHandleOfNeitherSideIsIgnored) {
  Pair stranger;
  EXPECT_FALSE(ends_.PassOnClose(INVALID_SOCKET, 0));
  EXPECT_FALSE(ends_.EndDirection(stranger.server, 0));
  EXPECT_FALSE(ends_.HasEnded(client_));
  EXPECT_FALSE(ends_.HasEnded(server_));
}

}  // namespace
