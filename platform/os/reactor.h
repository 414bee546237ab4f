// Network events as window messages (WSAAsyncSelect), watched by one epoll
// thread for the whole process.
//
// A socket selected for events posts `message` to its window with wParam
// the socket and lParam WSAMAKESELECTREPLY(event, error). The rules are
// those of Windows Sockets 1.1:
// - each event is reported once and then not again until its re-enabling
//   call: recv or recvfrom (with or without MSG_PEEK) for FD_READ and
//   FD_OOB, accept for FD_ACCEPT, a send or sendto that failed with
//   WSAEWOULDBLOCK for FD_WRITE; after the re-enabling call it is reported
//   again at once while its condition still holds (data still pending,
//   another datagram or connection waiting);
// - making a selection reports at once every selected condition that holds
//   (data pending, a connection waiting, the peer closed, room to send);
// - FD_CONNECT once when a non-blocking connect completes, with its error;
//   then FD_WRITE;
// - FD_CLOSE once when the peer closes (error 0) or resets the connection
//   (WSAECONNRESET); after a graceful close only once the data that came
//   before it has been read;
// - events 0 stops reporting; messages already posted still arrive.
// One departure, for Linux's sake: an accept that fails because the process
// or the system is out of descriptors (WSAEMFILE) re-enables FD_ACCEPT only
// after a pause of 100 ms. The connection stays queued, so reporting it at
// once would spin the epoll thread and the listener's owner for as long as
// nothing frees a descriptor; after the pause it is reported again while it
// still waits.
//
// Readiness is watched by one epoll thread for the whole process, started by
// the first selection; it never runs code of the system's own, it only posts
// messages. A socket whose events go straight to a thread (SetThreadDelivery)
// is watched by that thread instead, while it waits for messages in
// GetMessage or PeekMessage: the kernel then wakes the thread from the peer's
// data, and the same rules post the same messages to its queue. Its sockets
// go back to the epoll thread when it ends.
#pragma once

#include "platform/os/sockets.h"
#include "platform/os/win_types.h"

namespace winsock {

// Selects `events` (FD_* bits) of `s` for notification to `hwnd` as
// `message`, replacing any earlier selection, and makes the socket
// non-blocking; 0 stops the notifications (the socket stays non-blocking).
// Any thread. WSAEINVAL when `events` is not 0 and `hwnd` is not a window;
// WSAENOTSOCK for a stale handle.
int WSAAsyncSelect(SOCKET s, HWND hwnd, UINT message, long events);

// Where the events of one socket go when they are delivered straight to a
// thread: each event's thread message (0: the event is dropped), and the
// events whose error code travels in lParam (the others carry 0).
struct ThreadDelivery {
  DWORD thread_id = 0;
  UINT read_message = 0;
  UINT write_message = 0;
  UINT oob_message = 0;
  UINT accept_message = 0;
  UINT connect_message = 0;
  UINT close_message = 0;
  long events_with_error = 0;
};

// Posts the selected events of `s` as thread messages to
// `delivery->thread_id` (wParam the socket) instead of to the selected
// window, which saves the hop through the window's thread; nullptr goes
// back to the window. The events are then collected by that thread whenever
// it looks for messages. When the thread has ended the event goes to the
// window as usual, so the window's owner learns of it. The selection itself
// (window, message, events) is unchanged. Any thread. WSAENOTSOCK for a
// stale handle.
int SetThreadDelivery(SOCKET s, const ThreadDelivery* delivery);

}  // namespace winsock
