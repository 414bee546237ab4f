// Test support for the socket class: an engine thread that makes the first
// socket of the test process (and so owns the notification window) and runs
// its message loop, as the engine thread does in the gateway. Header only.
#pragma once

#include <gtest/gtest.h>

#include "foundation/x1_socket.h"
#include "foundation/x1_socket_window.h"
#include "platform/classlib/win_thread.h"
#include "platform/os/clock.h"
#include "platform/os/handles.h"
#include "platform/os/sync.h"
#include "platform/os/threads.h"
#include "test_support/loopback_sockets.h"
#include "test_support/x1_socket_test_key.h"

namespace x1test {

class EngineThread : public CWinThread {
 public:
  explicit EngineThread(HANDLE ready) : ready_(ready) { m_bAutoDelete = FALSE; }

  BOOL InitInstance() override {
    DWORD start = ::GetTickCount();
    X1Socket first;
    first.Create(SOCK_DGRAM);
    first_create_ms = ::GetTickCount() - start;
    first.Close();
    ::SetEvent(ready_);
    return TRUE;
  }

  DWORD first_create_ms = 0;

 private:
  HANDLE ready_;
};

class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    HANDLE ready = ::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    thread = new EngineThread(ready);
    ASSERT_TRUE(thread->CreateThread());
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(ready, 10000));
    ::CloseHandle(ready);
  }
  // The thread is left running: the window and its thread live as long as
  // the process, as in the gateway.

  EngineThread* thread = nullptr;
};

inline EngineEnvironment* const kEngine = static_cast<EngineEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment));

// Waits up to `ms` for a thread message `message` of the calling thread.
inline bool WaitThreadMessage(UINT message, MSG* out, DWORD ms = 3000) {
  DWORD start = ::GetTickCount();
  for (;;) {
    if (::PeekMessage(out, HWND_THREAD_ONLY, message, message, PM_REMOVE)) return true;
    if (::GetTickCount() - start >= ms) return false;
    ::Sleep(1);
  }
}

// Drops every thread message now queued for the calling thread.
inline void DrainThreadMessages() {
  MSG msg;
  while (::PeekMessage(&msg, HWND_THREAD_ONLY, 0, 0, PM_REMOVE)) {
  }
}

// A thread-owned stream socket of the calling thread connected to a plain
// layer socket on the other end.
struct ConnectedX1 {
  X1Socket socket;
  SOCKET peer = INVALID_SOCKET;

  ConnectedX1() {
    unsigned short port;
    SOCKET l = trovane::test_support::Listener(&port);
    socket.Create(SOCK_STREAM);
    socket.Connect(TestKey(), "127.0.0.1", port);
    peer = winsock::accept(l, nullptr, nullptr);
    winsock::closesocket(l);
  }
  ~ConnectedX1() {
    if (peer != INVALID_SOCKET) winsock::closesocket(peer);
  }
  void ClosePeer() {
    winsock::closesocket(peer);
    peer = INVALID_SOCKET;
  }
};

}  // namespace x1test
