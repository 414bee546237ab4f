// A relay between two connections never waits for a destination that has
// no room. The peers here are the kind that deadlock a relay whose send
// waits: an echo that stops reading while its own write is blocked (socat's
// echo), and a host that reads nothing until the other way has delivered.
// Bounded socket buffers fill both ways within about a MiB. Every buffer
// holds at least one of the largest segments a loopback's MTU allows (64
// KiB), receive buffers several: a receiver whose whole buffer is smaller
// than a segment never advertises the room it frees, and the sender then
// waits for its persist timer, whose backoff (not the relay) would set how
// long the test takes, seconds beside a busy CPU. The test
// thread is the session thread: its sockets' notifications arrive in its
// queue and go to the relay as a session passes them on. A watchdog closes
// every socket if the relay has not finished in time, which wakes a relay
// blocked in a send and fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "foundation/x1_socket.h"
#include "foundation/x1_socket_exception.h"
#include "foundation/x1_socket_test_support.h"
#include "foundation/x1_socket_window.h"
#include "platform/os/sync.h"
#include "platform/os/threads.h"
#include "test_support/wait_for.h"

namespace {

constexpr UINT kPeersDone = WM_USER + 60;
constexpr DWORD kDeadlineMs = 20000;
constexpr int kSmallBuffer = 64 * 1024;  // the send buffers
// Several segments of a 64 KiB loopback MTU (the kernel caps it at its
// rmem_max, 208 KiB by default, still more than three).
constexpr int kReceiveBuffer = 256 * 1024;
constexpr int kPiece = 64 * 1024;

void ShrinkBuffers(SOCKET s) {
  for (auto [option, size] :
       {std::pair{SO_SNDBUF, kSmallBuffer}, std::pair{SO_RCVBUF, kReceiveBuffer}}) {
    ASSERT_EQ(0, winsock::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&size),
                                     sizeof size));
  }
}

// Bytes that tell where in the stream they were sent, so that a lost or
// reordered piece cannot pass for another.
std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
  return s;
}

bool SendAll(SOCKET s, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const int piece = static_cast<int>(std::min<std::size_t>(data.size() - sent, kPiece));
    const int n = winsock::send(s, data.data() + sent, piece, 0);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer ends the stream (or the socket is closed under it),
// counting what came in `progress` for other threads to watch.
std::string ReadToEnd(SOCKET s, std::atomic<std::size_t>* progress = nullptr) {
  std::string got;
  char buffer[kPiece];
  for (;;) {
    const int n = winsock::recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
    if (progress != nullptr) progress->store(got.size());
  }
}

// How the relay moves a readable socket's bytes on.
enum class Mover { kSplice, kCopy };

struct RelayCase {
  const char* name;
  Mover mover;
};

// The gateway's two ends: `app_.socket` faces the application (its peer
// the application's socket), `host_.socket` the host.
class X1SocketRelayTest : public ::testing::TestWithParam<RelayCase> {
 protected:
  void SetUp() override {
    for (x1test::ConnectedX1* side : {&app_, &host_}) {
      ShrinkBuffers(side->socket.Socket);
      ShrinkBuffers(side->peer);
      side->socket.SetAsyncEvents(FD_READ | FD_CLOSE);
      side->socket.EnableAsync();
    }
    handles_[0] = app_.socket.Socket;
    handles_[1] = host_.socket.Socket;
    handles_[2] = app_.peer;
    handles_[3] = host_.peer;
    done_ = ::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    const DWORD me = ::GetCurrentThreadId();
    watchdog_ = std::thread([this, me] {
      if (::WaitForSingleObject(done_, kDeadlineMs) == WAIT_OBJECT_0) return;
      timed_out_ = true;
      for (SOCKET s : handles_) X1Socket::CloseFromAnyThread(s);
      ::PostThreadMessage(me, kPeersDone, 0, 0);
    });
  }

  void TearDown() override {
    ::SetEvent(done_);
    watchdog_.join();
    ::CloseHandle(done_);
    x1test::DrainThreadMessages();
  }

  X1Socket& Other(X1Socket& side) { return &side == &app_.socket ? host_.socket : app_.socket; }

  int Move(X1Socket& from, X1Socket& to) {
    if (GetParam().mover == Mover::kSplice) return from.RelayTo(to, pipe_, 256 * 1024);
    if (to.HasRelayBacklog()) return 0;
    const int n = from.Receive(buffer_.get(), kPiece, 0);
    if (n > 0) to.SendRelayed(from, buffer_.get(), n);
    return n;
  }

  // The session's message loop, until the peers are done (`peers` of them
  // post kPeersDone) or a relay fails. A close passes on what its side
  // still holds and, once nothing waits for room on the other side, ends
  // that direction there.
  void RunRelay(int peers) {
    MSG msg;
    while (peers > 0 && ::GetMessage(&msg, HWND_THREAD_ONLY, 0, 0)) {
      if (msg.message == kPeersDone) {
        --peers;
        continue;
      }
      const SOCKET s = static_cast<SOCKET>(msg.wParam);
      X1Socket* side = s == app_.socket.Socket    ? &app_.socket
                       : s == host_.socket.Socket ? &host_.socket
                                                  : nullptr;
      if (side == nullptr || timed_out_) continue;
      try {
        if (msg.message == WM_X1SOCKET_READ) {
          Move(*side, Other(*side));
        } else if (msg.message == WM_X1SOCKET_WRITE) {
          side->FlushRelayBacklog();
        } else if (msg.message == WM_X1SOCKET_CLOSE) {
          X1Socket& to = Other(*side);
          bool& ended = side == &app_.socket ? app_ended_ : host_ended_;
          while (!ended && Move(*side, to) > 0) {
          }
          // Reported again once the backlog has gone.
          if (!ended && !to.HasRelayBacklog()) {
            to.ShutDown(SD_SEND);
            ended = true;
          }
        }
      } catch (const X1SocketException& e) {
        ADD_FAILURE() << "the relay failed: " << e.ErrorCode;
        return;
      }
    }
  }

  // A thread of the peers that tells the relay when it is done.
  std::thread Peer(std::function<void()> body) {
    const DWORD me = ::GetCurrentThreadId();
    return std::thread([body = std::move(body), me] {
      body();
      ::PostThreadMessage(me, kPeersDone, 0, 0);
    });
  }

  x1test::ConnectedX1 app_;
  x1test::ConnectedX1 host_;
  winsock::SplicePipe pipe_;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kPiece);
  SOCKET handles_[4] = {};
  HANDLE done_ = nullptr;
  std::atomic<bool> timed_out_{false};
  bool app_ended_ = false;
  bool host_ended_ = false;
  std::thread watchdog_;
};

TEST_P(X1SocketRelayTest, AnEchoThatStopsReadingWhileItWritesGetsEverythingBack) {
  const std::string sent = Pattern(2 * 1024 * 1024);
  std::string back;
  std::thread writer = Peer([&] {
    SendAll(app_.peer, sent);
    winsock::shutdown(app_.peer, SD_SEND);
  });
  std::thread reader = Peer([&] { back = ReadToEnd(app_.peer); });
  std::thread echo = Peer([&] {
    char piece[kPiece];
    for (;;) {
      const int n = winsock::recv(host_.peer, piece, sizeof piece, 0);
      if (n <= 0) break;
      if (!SendAll(host_.peer, std::string(piece, static_cast<std::size_t>(n)))) return;
    }
    winsock::shutdown(host_.peer, SD_SEND);
  });
  RunRelay(3);
  writer.join();
  reader.join();
  echo.join();
  EXPECT_FALSE(timed_out_) << "the relay stalled with both ways full";
  EXPECT_EQ(sent.size(), back.size());
  EXPECT_TRUE(sent == back) << "every byte, in order";
  EXPECT_EQ(sent.size(), host_.socket.BytesSent.load());
  EXPECT_EQ(sent.size(), app_.socket.BytesSent.load());
}

TEST_P(X1SocketRelayTest, WhileOneWayIsFullTheOtherStillFlowsAndItsEndWaitsForTheHeldBytes) {
  // More than every buffer on the way to the host holds together.
  const std::string request = Pattern(4 * 1024 * 1024);
  const std::string answer = Pattern(300 * 1024);
  std::string heard_by_app;
  std::atomic<std::size_t> app_progress{0};
  std::string heard_by_host;
  std::thread app = Peer([&] {
    SendAll(app_.peer, request);
    winsock::shutdown(app_.peer, SD_SEND);
  });
  std::thread app_reader = Peer([&] { heard_by_app = ReadToEnd(app_.peer, &app_progress); });
  std::thread host = Peer([&] {
    // Nothing is read here until the whole answer has gone the other way,
    // past a gateway whose way to this host is full meanwhile.
    SendAll(host_.peer, answer);
    winsock::shutdown(host_.peer, SD_SEND);
    if (!trovane::test_support::WaitFor([&] { return app_progress.load() == answer.size(); },
                                        std::chrono::milliseconds(kDeadlineMs))) {
      return;
    }
    heard_by_host = ReadToEnd(host_.peer);
  });
  RunRelay(3);
  app.join();
  app_reader.join();
  host.join();
  EXPECT_FALSE(timed_out_) << "the relay stalled on the full way";
  EXPECT_TRUE(answer == heard_by_app);
  EXPECT_EQ(request.size(), heard_by_host.size());
  EXPECT_TRUE(request == heard_by_host) << "all of it, then the end of the stream";
}

INSTANTIATE_TEST_SUITE_P(BothRelays, X1SocketRelayTest,
                         ::testing::Values(RelayCase{"SpliceRelay", Mover::kSplice},
                                           RelayCase{"CopyingRelay", Mover::kCopy}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
