// The one hidden window that receives every socket notification and every
// reverse look-up completion, and hands them to the threads and callbacks
// that own the sockets.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/os/sockets.h"
#include "platform/os/win_types.h"

class X1Socket;
class CAsyncHostLookup;

// Socket notification message (wParam the socket, lParam event and error).
inline constexpr UINT WM_X1SOCKET_NOTIFY = WM_USER + 1;
// Thread messages that owner threads receive, wParam the socket handle.
inline constexpr UINT WM_X1SOCKET_ACCEPT = WM_USER + 2;
inline constexpr UINT WM_X1SOCKET_READ = WM_USER + 3;
inline constexpr UINT WM_X1SOCKET_WRITE = WM_USER + 4;
inline constexpr UINT WM_X1SOCKET_CLOSE = WM_USER + 5;
inline constexpr UINT WM_X1SOCKET_CONNECT = WM_USER + 6;  // lParam: the connect's error
inline constexpr UINT WM_X1SOCKET_OOB = WM_USER + 12;
// A reverse look-up succeeded: to the window with wParam the request
// handle, then to the asking thread with wParam the look-up's user value.
inline constexpr UINT WM_X1SOCKET_HOSTLOOKUP = WM_USER + 13;

// One process-wide object (Instance), whose window is made by the first
// socket of the process in that socket's thread; that thread must run a
// message loop, and from then on every callback of a callback-owned socket
// and every look-up completion runs on it.
//
// A thread-owned socket's events go from the socket layer straight into its
// owner's queue (the owner thread collects them while it waits for
// messages), exactly as the window would forward them; when the owner has
// ended they come to the window, which closes the socket. The socket maps
// are split by handle into shards, each with its own lock, since every
// session thread registers and forgets its sockets and the window's thread
// looks one up for every notification: one lock for them all made the
// sessions queue behind each other. MapLock guards the look-up map alone.
// No lock is held while a message is posted or a callback runs, and no two
// are ever held together.
class X1SocketWindow {
 public:
  static X1SocketWindow& Instance();

  X1SocketWindow(const X1SocketWindow&) = delete;
  X1SocketWindow& operator=(const X1SocketWindow&) = delete;

  // Makes the hidden window in the calling thread and sets Created. Throws
  // X1SocketException (code 0, "X1Socket callback window creation failed")
  // when it cannot be made. The caller makes sure it runs once.
  void CreateWindow();

  // Sends the events of `s` to `thread_id` (0: the calling thread).
  void RegisterThreadSocket(SOCKET s, DWORD thread_id);
  // Makes `socket` the receiver of the events of `s` (its callback runs on
  // the window's thread). The object must outlive its registration.
  void RegisterObjectSocket(SOCKET s, X1Socket* socket);
  // Forgets `s` (INVALID_SOCKET does nothing): as a thread socket, or when
  // it was not one, as an object socket. For a socket that is closed next:
  // its events keep their way until the close.
  void Unregister(SOCKET s);
  // The owner thread of `s`, or 0.
  DWORD LookupThread(SOCKET s);
  // The object of `s`, or nullptr.
  X1Socket* LookupObject(SOCKET s);
  // Runs `task` on the window's thread after the notifications queued for
  // the window before it, so that an object whose callback may be running
  // there (a service that listened) is freed only once no callback can use
  // it. On the window's own thread, or without a window, it runs at once.
  // Any thread; a task that throws is ended quietly.
  void RunOnWindowThread(std::function<void()> task);
  // Keeps a pending look-up until it completes; the map owns it.
  void RegisterHostLookup(std::unique_ptr<CAsyncHostLookup> lookup);

  // The window's handlers, on its thread (tests may call them directly).
  // Always return 0; nothing thrown by a callback or handler escapes.
  LRESULT OnSocketMessage(WPARAM wParam, LPARAM lParam);
  LRESULT OnHostLookupDone(WPARAM wParam, LPARAM lParam);

  HWND GetSafeHwnd() const { return m_hWnd; }

  std::unordered_map<HANDLE, std::unique_ptr<CAsyncHostLookup>> HostLookups;
  BOOL Created = FALSE;
  std::recursive_mutex MapLock;

 private:
  // The registrations of the handles that fall in one shard; a handle is
  // in at most one of the two maps.
  struct alignas(64) SocketShard {
    std::mutex mu;
    std::unordered_map<SOCKET, DWORD> threads;
    std::unordered_map<SOCKET, X1Socket*> objects;
  };
  static constexpr std::size_t kSocketShards = 64;

  X1SocketWindow() = default;
  static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  SocketShard& ShardOf(SOCKET s);

  HWND m_hWnd = nullptr;
  std::array<SocketShard, kSocketShards> shards_;
};

// One pending asynchronous reverse look-up of a peer's host name. Owned by
// the window's look-up map while pending; deleting one whose request is
// still pending cancels the request.
class CAsyncHostLookup {
 public:
  CAsyncHostLookup() = default;
  CAsyncHostLookup(const CAsyncHostLookup&) = delete;
  CAsyncHostLookup& operator=(const CAsyncHostLookup&) = delete;
  ~CAsyncHostLookup();

  // Starts the look-up of `address` (host order) for the calling thread,
  // which gets WM_X1SOCKET_HOSTLOOKUP with `user_value` in wParam once the
  // name is in the name cache. FALSE when it could not be started (nothing
  // is left behind). Any thread; the window must exist.
  static BOOL Start(DWORD address, DWORD user_value);

  DWORD Address = 0;  // network order
  HANDLE RequestHandle = INVALID_HANDLE_VALUE;
  DWORD RequestingThread = 0;
  DWORD UserValue = 0;
  alignas(alignof(std::max_align_t)) char HostEntryBuffer[MAXGETHOSTSTRUCT] = {};
};
