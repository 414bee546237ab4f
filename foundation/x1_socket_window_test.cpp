// The notification window: forwarding to owner threads, callbacks, the
// clean-up of dead owners' sockets, and reverse look-ups into the name cache.
#include "foundation/x1_socket_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/dns_cache.h"
#include "foundation/x1_socket.h"
#include "foundation/x1_socket_exception.h"
#include "foundation/x1_socket_test_support.h"
#include "test_support/wait_for.h"
#include "test_support/x1_socket_test_key.h"

namespace {

using namespace trovane::test_support;
using x1test::ConnectedX1;
using x1test::WaitThreadMessage;

X1SocketWindow& Window() { return X1SocketWindow::Instance(); }

bool IsStale(SOCKET s) {
  ULONG pending;
  return winsock::ioctlsocket(s, FIONREAD, &pending) == SOCKET_ERROR &&
         WSAGetLastError() == WSAENOTSOCK;
}

// Makes an X1Socket owned by a thread that then ends, and returns its handle;
// the socket object is left behind the way a crashed session leaves it.
struct OrphanedSocket {
  X1Socket socket;
  SOCKET peer = INVALID_SOCKET;
  SOCKET handle = INVALID_SOCKET;

  OrphanedSocket() {
    unsigned short port;
    SOCKET l = Listener(&port);
    DWORD ended = 0;
    HANDLE t = CreateThread(nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, 0, &ended);
    WaitForSingleObject(t, 5000);
    CloseHandle(t);
    socket.OwnerThread = ended;
    socket.Create(SOCK_STREAM);
    socket.Connect(TestKey(), "127.0.0.1", port);
    peer = winsock::accept(l, nullptr, nullptr);
    winsock::closesocket(l);
    handle = socket.Socket;
  }
  ~OrphanedSocket() { winsock::closesocket(peer); }
};

TEST(SocketWindow, FirstCreateOfTheProcessTakesAtLeastOneSecond) {
  ASSERT_NE(nullptr, x1test::kEngine->thread);
  EXPECT_GE(x1test::kEngine->thread->first_create_ms, 1000u);
  EXPECT_TRUE(Window().Created);
  EXPECT_EQ(x1test::kEngine->thread->m_nThreadID,
            GetWindowThreadProcessId(Window().GetSafeHwnd(), nullptr));
}

TEST(SocketWindow, LaterCreatesDoNotWait) {
  DWORD start = GetTickCount();
  X1Socket s;
  s.Create(SOCK_STREAM);
  EXPECT_LT(GetTickCount() - start, 500u);
}

TEST(SocketWindow, ReadNoteForADeadOwnersSocketClosesItAndForgetsIt) {
  OrphanedSocket orphan;
  ASSERT_NE(0u, Window().LookupThread(orphan.handle));
  Window().OnSocketMessage(orphan.handle, WSAMAKESELECTREPLY(FD_READ, 0));
  EXPECT_TRUE(IsStale(orphan.handle)) << "closed through the handle table";
  EXPECT_EQ(0u, Window().LookupThread(orphan.handle));
  Window().OnSocketMessage(orphan.handle, WSAMAKESELECTREPLY(FD_READ, 0));  // ignored
  char c;
  EXPECT_EQ(0, winsock::recv(orphan.peer, &c, 1, 0)) << "the peer sees the close";
  // The object still holds the stale handle: its own close fails and
  // reaches no other socket.
  X1Socket other;
  other.Create(SOCK_DGRAM);
  EXPECT_THROW(orphan.socket.Close(), X1SocketException);
  EXPECT_FALSE(IsStale(other.Socket));
}

TEST(SocketWindow, DataForADeadOwnersSocketGetsItClosed) {
  // The whole way: the socket layer cannot post to the ended owner, hands the
  // event to the window, and the window closes the socket.
  OrphanedSocket orphan;
  orphan.socket.SetAsyncEvents(FD_READ | FD_CLOSE);
  orphan.socket.EnableAsync();
  ASSERT_EQ(4, SendText(orphan.peer, "late"));
  trovane::test_support::WaitFor(
      [&] { return IsStale(orphan.handle) && Window().LookupThread(orphan.handle) == 0; },
      std::chrono::seconds(3));
  EXPECT_TRUE(IsStale(orphan.handle));
  EXPECT_EQ(0u, Window().LookupThread(orphan.handle));
}

TEST(SocketWindow, SocketLeftOpenByAnEndedSessionThreadIsClosedOnItsNextEvent) {
  // The session thread selected events and waited for them, then ended
  // without closing its socket.
  unsigned short port;
  SOCKET l = Listener(&port);
  SOCKET client = ConnectTo(port);
  struct Session {
    SOCKET accepted;
    X1Socket socket;
  } session{winsock::accept(l, nullptr, nullptr), {}};
  winsock::closesocket(l);
  HANDLE t = CreateThread(
      nullptr, 0,
      [](void* arg) -> DWORD {
        auto* s = static_cast<Session*>(arg);
        s->socket.Attach(s->accepted);
        s->socket.SetAsyncEvents(FD_READ | FD_CLOSE);
        s->socket.EnableAsync();
        MSG msg;
        PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE);
        return 0;
      },
      &session, 0, nullptr);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 5000));
  CloseHandle(t);
  SendText(client, "anyone there?");
  trovane::test_support::WaitFor(
      [&] { return IsStale(session.accepted) && Window().LookupThread(session.accepted) == 0; },
      std::chrono::seconds(3));
  EXPECT_TRUE(IsStale(session.accepted));
  EXPECT_EQ(0u, Window().LookupThread(session.accepted));
  // Closed with the data unread: the client sees a reset, or first the
  // orderly end when the close met the epoll thread still dispatching the
  // socket's event (the layer then shuts the socket down before releasing
  // it). Either way the connection is over and nothing was read for it.
  char c;
  int got = winsock::recv(client, &c, 1, 0);
  if (got == SOCKET_ERROR) {
    EXPECT_EQ(WSAECONNRESET, WSAGetLastError());
  } else {
    EXPECT_EQ(0, got);
  }
  winsock::closesocket(client);
}

TEST(SocketWindow, ConnectErrorTravelsToTheOwnerAndOtherErrorsAreDropped) {
  x1test::DrainThreadMessages();
  X1Socket s;
  s.Create(SOCK_STREAM);
  Window().OnSocketMessage(s.Socket, WSAMAKESELECTREPLY(FD_CONNECT, WSAECONNREFUSED));
  Window().OnSocketMessage(s.Socket, WSAMAKESELECTREPLY(FD_READ, WSAENETDOWN));
  MSG msg;
  ASSERT_TRUE(WaitThreadMessage(WM_X1SOCKET_CONNECT, &msg));
  EXPECT_EQ(s.Socket, msg.wParam);
  EXPECT_EQ(WSAECONNREFUSED, msg.lParam);
  ASSERT_TRUE(WaitThreadMessage(WM_X1SOCKET_READ, &msg));
  EXPECT_EQ(s.Socket, msg.wParam);
  EXPECT_EQ(0, msg.lParam);
}

TEST(SocketWindow, RefusedNonBlockingConnectReachesTheOwnerWith10061) {
  x1test::DrainThreadMessages();
  unsigned short port;
  SOCKET probe = BoundDatagram(&port);
  winsock::closesocket(probe);
  X1Socket s;
  s.Create(SOCK_STREAM);
  s.SetAsyncEvents(FD_CONNECT | FD_READ | FD_CLOSE);
  s.EnableAsync();
  EXPECT_EQ(WSAEWOULDBLOCK, s.ConnectNonBlocking(TestKey(), "127.0.0.1", port));
  MSG msg;
  ASSERT_TRUE(WaitThreadMessage(WM_X1SOCKET_CONNECT, &msg));
  EXPECT_EQ(s.Socket, msg.wParam);
  EXPECT_EQ(WSAECONNREFUSED, msg.lParam);
}

TEST(SocketWindow, OwnerThreadGetsReadAndCloseAsThreadMessages) {
  x1test::DrainThreadMessages();
  ConnectedX1 c;
  c.socket.SetAsyncEvents(FD_READ | FD_CLOSE);
  c.socket.EnableAsync();
  SendText(c.peer, "hello");
  MSG msg;
  ASSERT_TRUE(WaitThreadMessage(WM_X1SOCKET_READ, &msg));
  EXPECT_EQ(c.socket.Socket, msg.wParam);
  char buf[16];
  EXPECT_EQ(5, c.socket.Receive(buf, sizeof buf, 0));
  c.ClosePeer();
  ASSERT_TRUE(WaitThreadMessage(WM_X1SOCKET_CLOSE, &msg));
  EXPECT_EQ(c.socket.Socket, msg.wParam);
}

TEST(SocketWindow, NoteAfterCloseFindsNothingAndIsIgnored) {
  x1test::DrainThreadMessages();
  X1Socket s;
  s.Create(SOCK_STREAM);
  SOCKET handle = s.Socket;
  s.Close();
  EXPECT_EQ(0u, Window().LookupThread(handle));
  EXPECT_EQ(0, Window().OnSocketMessage(handle, WSAMAKESELECTREPLY(FD_READ, 0)));
  MSG msg;
  EXPECT_FALSE(WaitThreadMessage(WM_X1SOCKET_READ, &msg, 50));
}

struct CallbackRecord {
  std::atomic<DWORD> thread{0};
  std::atomic<long> event{0};
  std::atomic<X1Socket*> socket{nullptr};
  std::atomic<SOCKET> accepted{INVALID_SOCKET};
};

void RecordingCallback(DWORD_PTR data, X1Socket* socket, long event) {
  auto* r = reinterpret_cast<CallbackRecord*>(data);
  r->socket = socket;
  r->event = event;
  if (event == FD_ACCEPT) r->accepted = socket->Accept();
  r->thread = GetCurrentThreadId();  // last: the test waits for it
}

TEST(SocketWindow, CallbackOfAListenerRunsOnTheWindowsThread) {
  CallbackRecord record;
  X1Socket listener;
  listener.SetCallback(&RecordingCallback, reinterpret_cast<DWORD_PTR>(&record));
  listener.Create(SOCK_STREAM);
  listener.Bind(TestKey(), 0, "127.0.0.1");
  listener.Listen(5);
  listener.SetAsyncEvents(FD_ACCEPT);
  listener.EnableAsync();
  EXPECT_EQ(&listener, Window().LookupObject(listener.Socket));
  SOCKET client = ConnectTo(static_cast<unsigned short>(listener.GetLocalPort()));
  trovane::test_support::WaitFor([&] { return record.thread != 0; }, std::chrono::seconds(3));
  EXPECT_EQ(x1test::kEngine->thread->m_nThreadID, record.thread.load());
  EXPECT_EQ(FD_ACCEPT, record.event.load());
  EXPECT_EQ(&listener, record.socket.load());
  EXPECT_NE(INVALID_SOCKET, record.accepted.load());
  listener.Close();
  EXPECT_EQ(nullptr, Window().LookupObject(listener.Socket));
  winsock::closesocket(record.accepted);
  winsock::closesocket(client);
}

// A callback that holds the window's thread until the test lets it go.
struct HeldCallback {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> left{false};
};

void HoldingCallback(DWORD_PTR data, X1Socket* socket, long) {
  auto* held = reinterpret_cast<HeldCallback*>(data);
  winsock::closesocket(socket->Accept());
  held->entered = true;
  while (!held->release) Sleep(1);
  held->left = true;
}

TEST(SocketWindow, TaskFromAnotherThreadRunsOnTheWindowThreadAfterTheRunningCallback) {
  HeldCallback held;
  X1Socket listener;
  listener.SetCallback(&HoldingCallback, reinterpret_cast<DWORD_PTR>(&held));
  listener.Create(SOCK_STREAM);
  listener.Bind(TestKey(), 0, "127.0.0.1");
  listener.Listen(5);
  listener.SetAsyncEvents(FD_ACCEPT);
  listener.EnableAsync();
  SOCKET client = ConnectTo(static_cast<unsigned short>(listener.GetLocalPort()));
  trovane::test_support::WaitFor([&] { return held.entered.load(); }, std::chrono::seconds(3));
  ASSERT_TRUE(held.entered);

  std::atomic<DWORD> ran_on{0};
  std::atomic<bool> callback_had_left{false};
  Window().RunOnWindowThread([&] {
    callback_had_left = held.left.load();
    ran_on = GetCurrentThreadId();
  });
  Sleep(50);
  EXPECT_EQ(0u, ran_on.load()) << "the task waits for the callback under way";
  held.release = true;
  trovane::test_support::WaitFor([&] { return ran_on != 0; }, std::chrono::seconds(3));
  EXPECT_EQ(x1test::kEngine->thread->m_nThreadID, ran_on.load());
  EXPECT_TRUE(callback_had_left);
  listener.Close();
  winsock::closesocket(client);

  // On the window's own thread, or for a task that throws, nothing waits.
  std::atomic<int> runs{0};
  Window().RunOnWindowThread([&] {
    Window().RunOnWindowThread([&] { ++runs; });
    ++runs;
    throw std::runtime_error("contained");
  });
  trovane::test_support::WaitFor([&] { return runs >= 2; }, std::chrono::seconds(3));
  EXPECT_EQ(2, runs.load());
}

void ThrowingCallback(DWORD_PTR, X1Socket*, long) { throw X1SocketException(WSAECONNRESET); }

TEST(SocketWindow, ExceptionFromACallbackIsContained) {
  X1Socket s;
  s.SetCallback(&ThrowingCallback, 0);
  s.Create(SOCK_STREAM);
  EXPECT_EQ(0, Window().OnSocketMessage(s.Socket, WSAMAKESELECTREPLY(FD_READ, 0)));
}

TEST(SocketWindow, ObjectSocketThatNoLongerHoldsItsHandleHasTheHandleClosed) {
  X1Socket s;
  s.SetCallback(&RecordingCallback, 0);
  s.Create(SOCK_STREAM);
  SOCKET handle = s.Socket;
  s.Socket = INVALID_SOCKET;  // as if its close had gone half way
  Window().OnSocketMessage(handle, WSAMAKESELECTREPLY(FD_READ, 0));
  EXPECT_TRUE(IsStale(handle));
  EXPECT_EQ(nullptr, Window().LookupObject(handle));
}

TEST(SocketWindow, ReverseLookupFillsTheNameCacheAndTellsTheAskingThread) {
  x1test::DrainThreadMessages();
  CDNSCache::RemoveAllForTesting();
  X1Socket s;
  s.Create(SOCK_STREAM);
  std::string name;
  EXPECT_FALSE(s.GetPeerHostName(INADDR_LOOPBACK, name)) << "not cached yet";
  MSG msg;
  ASSERT_TRUE(WaitThreadMessage(WM_X1SOCKET_HOSTLOOKUP, &msg, 5000));
  EXPECT_EQ(s.Socket, msg.wParam);
  EXPECT_EQ(0, msg.lParam);
  ASSERT_TRUE(s.GetPeerHostName(INADDR_LOOPBACK, name));
  EXPECT_EQ("localhost", name);
  DWORD address = 0;
  EXPECT_FALSE(CDNSCache::LookupByName("localhost", address))
      << "a reverse zone's name never answers a forward look-up";
  std::lock_guard<std::recursive_mutex> lock(Window().MapLock);
  EXPECT_TRUE(Window().HostLookups.empty());
}

TEST(SocketWindow, FailedReverseLookupPostsNothingAndLeavesTheCache) {
  x1test::DrainThreadMessages();
  CDNSCache::RemoveAllForTesting();
  auto record = std::make_unique<CAsyncHostLookup>();
  HANDLE fake = reinterpret_cast<HANDLE>(0x5151);
  record->RequestHandle = fake;
  record->Address = htonl(0x0A000001);
  record->RequestingThread = GetCurrentThreadId();
  record->UserValue = 77;
  Window().RegisterHostLookup(std::move(record));
  Window().OnHostLookupDone(reinterpret_cast<WPARAM>(fake),
                            WSAMAKEASYNCREPLY(0, WSAHOST_NOT_FOUND));
  MSG msg;
  EXPECT_FALSE(WaitThreadMessage(WM_X1SOCKET_HOSTLOOKUP, &msg, 50));
  std::string name;
  EXPECT_FALSE(CDNSCache::LookupByAddress(0x0A000001, name));
  std::lock_guard<std::recursive_mutex> lock(Window().MapLock);
  EXPECT_EQ(0u, Window().HostLookups.count(fake)) << "the record is gone";
}

TEST(SocketWindow, CompletionOfAnUnknownLookupIsIgnored) {
  EXPECT_EQ(0, Window().OnHostLookupDone(0x4242, WSAMAKEASYNCREPLY(0, 0)));
}

// Sessions register and forget their sockets at the same moment as each
// other and as the window's look-ups: each registration must stay with its
// own socket, as a thread's or as an object's, until it is forgotten.
TEST(SocketWindow, SocketsRegisteredByManyThreadsAtOnceKeepTheirOwnReceivers) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&wrong, t] {
      const DWORD me = GetCurrentThreadId();
      X1Socket object;
      for (int round = 0; round < kRounds; ++round) {
        SOCKET mine = winsock::socket(AF_INET, SOCK_STREAM, 0);
        SOCKET other = winsock::socket(AF_INET, SOCK_STREAM, 0);
        Window().RegisterThreadSocket(mine, 0);
        Window().RegisterObjectSocket(other, &object);
        if (Window().LookupThread(mine) != me || Window().LookupObject(mine) != nullptr) ++wrong;
        if (Window().LookupObject(other) != &object || Window().LookupThread(other) != 0) ++wrong;
        // Odd threads forget in the other order.
        SOCKET first = t % 2 == 0 ? mine : other;
        SOCKET second = t % 2 == 0 ? other : mine;
        Window().Unregister(first);
        if (Window().LookupThread(first) != 0 || Window().LookupObject(first) != nullptr) ++wrong;
        Window().Unregister(second);
        if (Window().LookupThread(second) != 0 || Window().LookupObject(second) != nullptr) ++wrong;
        winsock::closesocket(mine);
        winsock::closesocket(other);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, wrong.load());
}

}  // namespace
