#include "engine/tcp_relay_session.h"

#include "engine/trovane_engine.h"

int CTCPRelaySession::RelayChunk(X1Socket& from, X1Socket& to) {
  if (!relay_buffer_) relay_buffer_ = std::make_unique<char[]>(kRelayChunk);
  const int n = from.Receive(relay_buffer_.get(), kRelayChunk, 0);
  if (n > 0 && to.Socket != INVALID_SOCKET) to.Send(relay_buffer_.get(), n, 0);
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

void CTCPRelaySession::OnClose(SOCKET socket, int /*error*/) {
  EndOnFault("OnClose", [&] {
    if (socket == INVALID_SOCKET) return;
    if (socket == ClientSocket.Socket) {
      while (RelayChunk(ClientSocket, ServerSocket) > 0) {
      }
    } else if (socket == ServerSocket.Socket) {
      while (RelayChunk(ServerSocket, ClientSocket) > 0) {
      }
    } else {
      return;
    }
    if (ServerSocket.Socket != INVALID_SOCKET) {
      try {
        ServerSocket.ShutDown(SD_BOTH);
      } catch (...) {
      }
      ServerSocket.Close();
    }
    // The client socket is closed by the session's end, which owns its
    // handle against a close from another thread.
    try {
      ClientSocket.ShutDown(SD_BOTH);
    } catch (...) {
    }
    Terminate(exit_code::kNormal);
  });
}

void CTCPRelaySession::OnExit() {
  if (ServerSocket.Socket == INVALID_SOCKET) return;
  try {
    ServerSocket.Close();
  } catch (...) {
  }
}
