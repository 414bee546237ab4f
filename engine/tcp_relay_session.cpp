#include "engine/tcp_relay_session.h"

#include "engine/trovane_engine.h"

int CTCPRelaySession::RelayChunk(X1Socket& from, X1Socket& to) {
  if (!relay_buffer_) relay_buffer_ = std::make_unique<char[]>(kRelayChunk);
  // The source's reads are off until `to` has taken what it holds; a read
  // notification posted before that waits for them to come back on.
  if (to.HasRelayBacklog()) return 0;
  const int n = from.Receive(relay_buffer_.get(), kRelayChunk, 0);
  if (n > 0 && to.Socket != INVALID_SOCKET) to.SendRelayed(from, relay_buffer_.get(), n);
  return n;
}

void CTCPRelaySession::RelayReadable(SOCKET socket) {
  EndOnFault("OnRead", [&] {
    if (socket == INVALID_SOCKET) return;
    bool changed = false;
    if (socket == ClientSocket.Socket) {
      const int n = RelayChunk(ClientSocket, ServerSocket);
      changed = Classifier.OnClientData(relay_buffer_.get(), n);
    } else if (socket == ServerSocket.Socket) {
      const int n = RelayChunk(ServerSocket, ClientSocket);
      changed = Classifier.OnServerData(relay_buffer_.get(), n);
    } else {
      return;
    }
    if (changed) {
      SessionKind = Classifier.Kind();
      SetRequest(Classifier.Description());
      GetEngine().NotifySessionChanged(*this);
    }
  });
}

void CTCPRelaySession::OnClose(SOCKET socket, int error) {
  EndOnFault("OnClose", [&] {
    // What the closing side still held goes on unseen by the classifier.
    if (RelayEnds.PassOnClose(socket, error)) Terminate(exit_code::kNormal);
  });
}

void CTCPRelaySession::OnExit() {
  if (ServerSocket.Socket == INVALID_SOCKET) return;
  try {
    ServerSocket.Close();
  } catch (...) {
  }
}
