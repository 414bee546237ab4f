// CRelayEnds: how a relay between a session's client and server
// connections ends. TCP lets each side end what it sends while it goes on
// reading: a client that has sent its whole request shuts its sending side
// and waits for the answer (`nc -N`, a socket shut with SHUT_WR), and a
// server may answer only once it has read the end of its input (`wc -c`).
// So a close from one side ends one direction only: what that side sent
// goes on first, then the other connection's sending side is shut down, so
// that its peer reads the end of the stream just as the gateway did, and
// the other direction keeps flowing. The relay is over when both
// directions have ended, when a connection was reset, or when there is no
// other connection to pass the end on to; the session then ends itself.
// A client that has ended first waits for the server's end only while it
// holds less than a quarter of its descriptor share (MayWaitAfterClientEnd):
// one that has gone altogether looks the same, and waits for servers that
// never answer nor close may not keep it out. Otherwise a side that never
// closes is left to the session's idle time-out.
//
// Every two-ended session holds one (CTwoEndTCPSession::RelayEnds) and
// every family that relays bytes passes the close notifications of its
// two sockets here once its relay runs.
//
// Threads: the session thread's, which owns both sockets.
#pragma once

#include "foundation/x1_socket.h"
#include "platform/os/sockets.h"

class CRelayEnds {
 public:
  // What the default drain moves per step (the splice relay's step).
  static constexpr int kDrainStep = 256 * 1024;

  // `client` and `server` are the session's two connections and `pipe` the
  // session's splice pipe; all three outlive this object (they are the
  // session's own members). Nothing is touched here.
  CRelayEnds(X1Socket& client, X1Socket& server, winsock::SplicePipe& pipe)
      : client_(client), server_(server), pipe_(pipe) {}
  CRelayEnds(const CRelayEnds&) = delete;
  CRelayEnds& operator=(const CRelayEnds&) = delete;

  // The close of `closed` (the client's or the server's handle), reported
  // with `error`. Moves what that side still holds to the other side with
  // `drain` (called as drain(from, to) until it moves nothing; it returns
  // the bytes it moved and throws X1SocketException on a failure, which
  // comes out of here), then ends the direction (EndDirection). Without a
  // drain the bytes go by the splice relay (X1Socket::RelayTo). When `to`
  // still holds relayed bytes it has had no room for, the direction stays
  // open: FALSE, and the close comes again once they have gone (see
  // X1Socket's relaying). TRUE when the relay is over.
  template <typename Drain>
  BOOL PassOnClose(SOCKET closed, int error, Drain&& drain) {
    X1Socket* from = Side(closed);
    if (from == nullptr) return FALSE;
    X1Socket& to = Other(*from);
    while (to.Socket != INVALID_SOCKET && drain(*from, to) > 0) {
    }
    // Bytes still held for `to` go before the end: the closing side's
    // reads are off meanwhile, and its close is reported again once they
    // are back on.
    if (error == 0 && to.Socket != INVALID_SOCKET && to.HasRelayBacklog()) return FALSE;
    return EndDirection(closed, error);
  }
  BOOL PassOnClose(SOCKET closed, int error);

  // Ends the direction from `closed` once the caller has passed on what it
  // held: the other connection's sending side is shut down (a failure is
  // ignored: that connection is already gone, and its own close tells).
  // TRUE when the relay is over: both directions have ended, the close was
  // a reset (`error` not 0: nothing more can pass either way), or the other
  // connection is not open (nothing relays to it). A handle that is
  // neither side: FALSE, and nothing is done.
  BOOL EndDirection(SOCKET closed, int error);

  // TRUE once what comes from `from` (either side) has ended.
  BOOL HasEnded(const X1Socket& from) const;
  // TRUE once both directions have ended.
  BOOL IsOver() const { return client_ended_ && server_ended_ ? TRUE : FALSE; }

 private:
  X1Socket* Side(SOCKET handle);
  X1Socket& Other(const X1Socket& side) { return &side == &client_ ? server_ : client_; }

  X1Socket& client_;
  X1Socket& server_;
  winsock::SplicePipe& pipe_;
  bool client_ended_ = false;  // the client has sent all it will
  bool server_ended_ = false;  // the server has sent all it will
};
