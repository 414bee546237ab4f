#include "foundation/x1_socket_window.h"

#include <cstdint>

#include "foundation/dns_cache.h"
#include "foundation/x1_socket.h"
#include "foundation/x1_socket_exception.h"
#include "platform/os/host_lookup.h"
#include "platform/os/reactor.h"
#include "platform/os/threads.h"

namespace {

// A task for the window's thread (RunOnWindowThread); lParam holds it.
constexpr UINT kRunTaskMessage = WM_USER + 14;

// How the socket layer posts a thread-owned socket's events itself: the
// same thread messages the window would post, and only FD_CONNECT carries
// its error (the others' errors surface at the handler's next call).
winsock::ThreadDelivery DeliveryTo(DWORD thread_id) {
  winsock::ThreadDelivery d;
  d.thread_id = thread_id;
  d.accept_message = WM_X1SOCKET_ACCEPT;
  d.read_message = WM_X1SOCKET_READ;
  d.write_message = WM_X1SOCKET_WRITE;
  d.close_message = WM_X1SOCKET_CLOSE;
  d.connect_message = WM_X1SOCKET_CONNECT;
  d.oob_message = WM_X1SOCKET_OOB;
  d.events_with_error = FD_CONNECT;
  return d;
}

UINT ThreadMessageFor(long event) {
  switch (event) {
    case FD_ACCEPT: return WM_X1SOCKET_ACCEPT;
    case FD_READ: return WM_X1SOCKET_READ;
    case FD_WRITE: return WM_X1SOCKET_WRITE;
    case FD_CLOSE: return WM_X1SOCKET_CLOSE;
    case FD_CONNECT: return WM_X1SOCKET_CONNECT;
    case FD_OOB: return WM_X1SOCKET_OOB;
    default: return 0;
  }
}

}  // namespace

X1SocketWindow& X1SocketWindow::Instance() {
  // Made on first use and never destroyed: threads that still run while the
  // process exits may use it to the last.
  static X1SocketWindow* window = new X1SocketWindow;
  return *window;
}

void X1SocketWindow::CreateWindow() {
  HWND hwnd = ::CreateMessageWindow("X1Socket Window", &X1SocketWindow::WindowProc, this);
  if (hwnd == nullptr) throw X1SocketException(0, "X1Socket callback window creation failed");
  m_hWnd = hwnd;
  Created = TRUE;
}

LRESULT X1SocketWindow::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = static_cast<X1SocketWindow*>(::GetWindowUserData(hwnd));
  if (self == nullptr) return 0;
  switch (message) {
    case WM_X1SOCKET_NOTIFY: return self->OnSocketMessage(wParam, lParam);
    case WM_X1SOCKET_HOSTLOOKUP: return self->OnHostLookupDone(wParam, lParam);
    case kRunTaskMessage: {
      std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lParam));
      try {
        (*task)();
      } catch (...) {
      }
      return 0;
    }
    case WM_SETTINGCHANGE: return 0;
    default: return 0;
  }
}

void X1SocketWindow::RunOnWindowThread(std::function<void()> task) {
  HWND hwnd = m_hWnd;
  if (hwnd != nullptr && ::GetWindowThreadProcessId(hwnd, nullptr) != ::GetCurrentThreadId()) {
    auto* posted = new std::function<void()>(std::move(task));
    if (::PostMessage(hwnd, kRunTaskMessage, 0, reinterpret_cast<LPARAM>(posted))) return;
    task = std::move(*posted);
    delete posted;
  }
  try {
    task();
  } catch (...) {
  }
}

X1SocketWindow::SocketShard& X1SocketWindow::ShardOf(SOCKET s) {
  // Fibonacci hashing: handles made one after another land in different
  // shards whatever their layout.
  static_assert((kSocketShards & (kSocketShards - 1)) == 0);
  const std::uint64_t mixed = static_cast<std::uint64_t>(s) * 0x9E3779B97F4A7C15ull;
  return shards_[static_cast<std::size_t>(mixed >> 32) & (kSocketShards - 1)];
}

// The socket layer's delivery is changed outside the shard's lock: it may
// move the socket between epoll sets, and the other sockets of the shard
// would wait for that.
void X1SocketWindow::RegisterThreadSocket(SOCKET s, DWORD thread_id) {
  if (thread_id == 0) thread_id = ::GetCurrentThreadId();
  SocketShard& shard = ShardOf(s);
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    try {
      shard.threads[s] = thread_id;
    } catch (...) {
      return;
    }
  }
  winsock::ThreadDelivery d = DeliveryTo(thread_id);
  winsock::SetThreadDelivery(s, &d);
}

void X1SocketWindow::RegisterObjectSocket(SOCKET s, X1Socket* socket) {
  SocketShard& shard = ShardOf(s);
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    try {
      shard.objects[s] = socket;
    } catch (...) {
      return;
    }
  }
  winsock::SetThreadDelivery(s, nullptr);
}

void X1SocketWindow::Unregister(SOCKET s) {
  if (s == INVALID_SOCKET) return;
  SocketShard& shard = ShardOf(s);
  std::lock_guard<std::mutex> lock(shard.mu);
  if (shard.threads.erase(s) == 0) shard.objects.erase(s);
  // The delivery is left as it is: the socket is closed next, which ends
  // it, and an event posted in between names a handle its owner has
  // already let go of (handles are not reused), so it is dropped there.
}

DWORD X1SocketWindow::LookupThread(SOCKET s) {
  SocketShard& shard = ShardOf(s);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.threads.find(s);
  return it == shard.threads.end() ? 0 : it->second;
}

X1Socket* X1SocketWindow::LookupObject(SOCKET s) {
  SocketShard& shard = ShardOf(s);
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.objects.find(s);
  return it == shard.objects.end() ? nullptr : it->second;
}

void X1SocketWindow::RegisterHostLookup(std::unique_ptr<CAsyncHostLookup> lookup) {
  std::lock_guard<std::recursive_mutex> lock(MapLock);
  try {
    HANDLE key = lookup->RequestHandle;
    HostLookups[key] = std::move(lookup);
  } catch (...) {
  }
}

LRESULT X1SocketWindow::OnSocketMessage(WPARAM wParam, LPARAM lParam) {
  const SOCKET s = static_cast<SOCKET>(wParam);
  const long event = WSAGETSELECTEVENT(lParam);
  const int error = WSAGETSELECTERROR(lParam);
  try {
    if (DWORD thread = LookupThread(s); thread != 0) {
      UINT message = ThreadMessageFor(event);
      if (message == 0) return 0;
      LPARAM forwarded = event == FD_CONNECT ? error : 0;
      if (!::PostThreadMessage(thread, message, s, forwarded) &&
          ::GetLastError() == ERROR_INVALID_THREAD_ID) {
        // The owner has ended without closing it. Closing through the
        // handle table leaves any X1Socket still holding the handle with a
        // stale one, which can never close another socket.
        winsock::closesocket(s);
        Unregister(s);
      }
      return 0;
    }
    X1Socket* socket = LookupObject(s);
    if (socket == nullptr) return 0;
    if (socket->Socket == INVALID_SOCKET) {
      winsock::closesocket(s);
      Unregister(s);
      return 0;
    }
    if (socket->Callback != nullptr) {
      socket->Callback(socket->CallbackData, socket, event);
      return 0;
    }
    switch (event) {
      case FD_READ: socket->OnRead(); break;
      case FD_WRITE: socket->OnWrite(); break;
      case FD_ACCEPT: socket->OnAccept(); break;
      case FD_CLOSE: socket->OnClose(); break;
      default: break;
    }
  } catch (...) {
    // A failing handler must not take the window's thread down.
  }
  return 0;
}

LRESULT X1SocketWindow::OnHostLookupDone(WPARAM wParam, LPARAM lParam) {
  std::unique_ptr<CAsyncHostLookup> lookup;
  {
    std::lock_guard<std::recursive_mutex> lock(MapLock);
    try {
      auto it = HostLookups.find(reinterpret_cast<HANDLE>(wParam));
      if (it == HostLookups.end()) return 0;
      lookup = std::move(it->second);
      HostLookups.erase(it);
    } catch (...) {
      return 0;
    }
  }
  lookup->RequestHandle = INVALID_HANDLE_VALUE;  // completed: nothing left to cancel
  if (WSAGETASYNCERROR(lParam) != 0) return 0;
  const auto* host = reinterpret_cast<const HOSTENT*>(lookup->HostEntryBuffer);
  // The socket layer has checked the name; it cannot be anything but a host
  // name here.
  if (host->h_name == nullptr) return 0;
  try {
    CDNSCache::AddReverse(host->h_name, ntohl(lookup->Address));
  } catch (...) {
    return 0;
  }
  ::PostThreadMessage(lookup->RequestingThread, WM_X1SOCKET_HOSTLOOKUP, lookup->UserValue, 0);
  return 0;
}

CAsyncHostLookup::~CAsyncHostLookup() {
  if (RequestHandle != INVALID_HANDLE_VALUE) winsock::WSACancelAsyncRequest(RequestHandle);
}

BOOL CAsyncHostLookup::Start(DWORD address, DWORD user_value) {
  X1SocketWindow& window = X1SocketWindow::Instance();
  auto lookup = std::make_unique<CAsyncHostLookup>();
  lookup->UserValue = user_value;
  lookup->Address = htonl(address);
  lookup->RequestingThread = ::GetCurrentThreadId();
  // The request is entered in the map before the window's thread can see
  // its completion: with the lock held across the start, a look-up that
  // finishes at once (a cached answer) still finds its record.
  std::lock_guard<std::recursive_mutex> lock(window.MapLock);
  HANDLE request = winsock::WSAAsyncGetHostByAddr(
      window.GetSafeHwnd(), WM_X1SOCKET_HOSTLOOKUP, reinterpret_cast<const char*>(&lookup->Address),
      sizeof lookup->Address, AF_INET, lookup->HostEntryBuffer, sizeof lookup->HostEntryBuffer);
  if (request == nullptr) return FALSE;
  lookup->RequestHandle = request;
  window.RegisterHostLookup(std::move(lookup));
  return TRUE;
}
