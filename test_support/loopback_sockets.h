// Test helpers for the socket layer: loopback sockets and a window that
// records the notifications it is sent. Header only, for *_test.cpp files.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/reactor.h"
#include "platform/os/sockets.h"
#include "platform/os/threads.h"
#include "test_support/wait_for.h"

namespace trovane::test_support {

inline constexpr UINT kSocketMessage = WM_USER + 1;

inline sockaddr_in Loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline const sockaddr* Addr(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

inline unsigned short LocalPort(SOCKET s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  EXPECT_EQ(0, winsock::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len));
  return ntohs(a.sin_port);
}

// A listening stream socket on 127.0.0.1 at an ephemeral port.
inline SOCKET Listener(unsigned short* port = nullptr) {
  SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(INVALID_SOCKET, s);
  sockaddr_in a = Loopback(0);
  EXPECT_EQ(0, winsock::bind(s, Addr(a), sizeof a));
  EXPECT_EQ(0, winsock::listen(s, 16));
  if (port != nullptr) *port = LocalPort(s);
  return s;
}

// A blocking client connected to `port`.
inline SOCKET ConnectTo(unsigned short port) {
  SOCKET c = winsock::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(INVALID_SOCKET, c);
  sockaddr_in a = Loopback(port);
  EXPECT_EQ(0, winsock::connect(c, Addr(a), sizeof a)) << WSAGetLastError();
  return c;
}

// Two connected blocking stream sockets.
struct Pair {
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;

  Pair() {
    unsigned short port;
    SOCKET l = Listener(&port);
    client = ConnectTo(port);
    server = winsock::accept(l, nullptr, nullptr);
    EXPECT_NE(INVALID_SOCKET, server);
    winsock::closesocket(l);
  }
  ~Pair() {
    if (client != INVALID_SOCKET) winsock::closesocket(client);
    if (server != INVALID_SOCKET) winsock::closesocket(server);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

// A datagram socket bound to 127.0.0.1 at an ephemeral port.
inline SOCKET BoundDatagram(unsigned short* port = nullptr) {
  SOCKET s = winsock::socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_NE(INVALID_SOCKET, s);
  sockaddr_in a = Loopback(0);
  EXPECT_EQ(0, winsock::bind(s, Addr(a), sizeof a));
  if (port != nullptr) *port = LocalPort(s);
  return s;
}

inline int SendText(SOCKET s, const std::string& text, int flags = 0) {
  return winsock::send(s, text.data(), static_cast<int>(text.size()), flags);
}

// Waits until at least `bytes` bytes wait to be read on the stream socket
// `s` (what a peer sent has arrived), for up to `timeout`.
inline bool WaitPending(SOCKET s, ULONG bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  return WaitFor(
      [&] {
        ULONG pending = 0;
        return winsock::ioctlsocket(s, FIONREAD, &pending) == 0 && pending >= bytes;
      },
      timeout);
}

struct Note {
  SOCKET socket;
  long event;
  int error;
};

inline LRESULT IgnoringProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

// A window on the calling thread whose notifications the test takes from the
// queue itself. Only the thread that made it may collect.
class EventLog {
 public:
  EventLog() : hwnd_(CreateMessageWindow("socket test", &IgnoringProc, nullptr)) {}
  ~EventLog() { DestroyWindow(hwnd_); }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  HWND hwnd() const { return hwnd_; }

  int Select(SOCKET s, long events) {
    return winsock::WSAAsyncSelect(s, hwnd_, kSocketMessage, events);
  }

  // Every notification that arrives within `ms`, in order.
  std::vector<Note> Collect(DWORD ms = 150) {
    DWORD start = GetTickCount();
    for (;;) {
      TakeQueued();
      if (GetTickCount() - start >= ms) break;
      Sleep(2);
    }
    std::vector<Note> out;
    out.swap(notes_);
    return out;
  }

  // Waits up to `ms` for `event` on `s`; the notes before it are dropped,
  // those after it kept. False on time-out.
  bool WaitFor(SOCKET s, long event, int* error = nullptr, DWORD ms = 3000) {
    DWORD start = GetTickCount();
    for (;;) {
      TakeQueued();
      for (std::size_t i = 0; i < notes_.size(); ++i) {
        if (notes_[i].socket == s && notes_[i].event == event) {
          if (error != nullptr) *error = notes_[i].error;
          notes_.erase(notes_.begin(), notes_.begin() + static_cast<long>(i) + 1);
          return true;
        }
      }
      if (GetTickCount() - start >= ms) return false;
      Sleep(1);
    }
  }

 private:
  void TakeQueued() {
    MSG msg;
    while (PeekMessage(&msg, hwnd_, 0, 0, PM_REMOVE)) {
      if (msg.message == kSocketMessage) {
        notes_.push_back(Note{static_cast<SOCKET>(msg.wParam), WSAGETSELECTEVENT(msg.lParam),
                              WSAGETSELECTERROR(msg.lParam)});
      }
    }
  }

  HWND hwnd_;
  std::vector<Note> notes_;
};

inline int Count(const std::vector<Note>& notes, SOCKET s, long event) {
  int n = 0;
  for (const Note& note : notes) n += (note.socket == s && note.event == event) ? 1 : 0;
  return n;
}

}  // namespace trovane::test_support
