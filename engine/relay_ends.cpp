#include "engine/relay_ends.h"

#include "engine/client_bind.h"

#include "foundation/x1_socket_exception.h"

X1Socket* CRelayEnds::Side(SOCKET handle) {
  if (handle == INVALID_SOCKET) return nullptr;
  if (handle == client_.Socket) return &client_;
  if (handle == server_.Socket) return &server_;
  return nullptr;
}

BOOL CRelayEnds::PassOnClose(SOCKET closed, int error) {
  return PassOnClose(closed, error, [this](X1Socket& from, X1Socket& to) {
    return from.RelayTo(to, pipe_, kDrainStep);
  });
}

BOOL CRelayEnds::EndDirection(SOCKET closed, int error) {
  X1Socket* from = Side(closed);
  if (from == nullptr) return FALSE;
  (from == &client_ ? client_ended_ : server_ended_) = true;
  X1Socket& to = Other(*from);
  if (to.Socket == INVALID_SOCKET || error != 0) return TRUE;
  // A client that has sent all it will still hears the server's answer,
  // but one that has gone altogether looks the same: the wait for a server
  // that never answers nor closes holds its descriptors only while it has
  // room to spare, as a BIND's wait does.
  if (from == &client_ && !server_ended_ && MayWaitAfterClientEnd() == FALSE) return TRUE;
  try {
    to.ShutDown(SD_SEND);
  } catch (const X1SocketException&) {
  }
  return IsOver();
}

BOOL CRelayEnds::HasEnded(const X1Socket& from) const {
  if (&from == &client_) return client_ended_ ? TRUE : FALSE;
  if (&from == &server_) return server_ended_ ? TRUE : FALSE;
  return FALSE;
}
