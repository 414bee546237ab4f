#include "proxies/streaming/streaming_session.h"

#include "engine/service.h"
#include "foundation/x1_socket_exception.h"
#include "platform/os/sockets.h"

BOOL CStreamingSession::OnThreadMessage(const MSG& msg) {
  if (RouteSocketMessage(msg, FALSE)) return TRUE;
  return CTwoEndTCPSession::OnThreadMessage(msg);
}

void CStreamingSession::RelayToServer(const std::string& bytes) {
  ServerSocket.SendRelayed(ClientSocket, bytes.data(), static_cast<int>(bytes.size()));
}

void CStreamingSession::RelayToClient(const std::string& bytes) {
  ClientSocket.SendRelayed(ServerSocket, bytes.data(), static_cast<int>(bytes.size()));
}

int CStreamingSession::RelayChunk(X1Socket& from, X1Socket& to, int max) {
  if (to.Socket == INVALID_SOCKET) return 0;
  return from.RelayTo(to, RelayPipe, max);
}

void CStreamingSession::SendToClient(const std::string& bytes) {
  if (!bytes.empty()) ClientSocket.Send(bytes.data(), static_cast<int>(bytes.size()), 0);
}

void CStreamingSession::OnClose(SOCKET socket, int error) {
  if (socket == INVALID_SOCKET || IsTerminated()) return;
  try {
    const bool player = socket == ClientSocket.Socket;
    if (!player && socket != ServerSocket.Socket) return;
    if (!end_begun_) {
      end_begun_ = true;
      player_began_end_ = player;
    }
    const BOOL over = RelayEnds.PassOnClose(
        socket, error, [this](X1Socket& from, X1Socket&) { return PassPending(from); });
    // A malformed last message has ended the session already.
    if (!over || IsTerminated()) return;
    Terminate(!DeliversOverTCP() && player_began_end_ ? exit_code::kError : exit_code::kNormal);
    CloseDatagramSockets();
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError, "Caught socket exception in %s::OnClose() %s - terminating",
                    class_name_, e.ErrorText.c_str());
    Terminate(exit_code::kError);
  } catch (...) {
    WriteSessionLog(log_level::kError, "Caught unknown exception in %s::OnClose() - terminating",
                    class_name_);
    Terminate(exit_code::kError);
  }
}

char* CStreamingSession::DatagramBuffer() {
  if (!datagram_) datagram_ = std::make_unique<char[]>(kLargestDatagram);
  return datagram_.get();
}

int CStreamingSession::ReceivePeerDatagram(
    X1Socket& socket, const char* port_name, int limit, UINT& port,
    const std::function<bool(const std::string&)>& from_peer) {
  std::string sender;
  const int n = socket.ReceiveFrom(DatagramBuffer(), kLargestDatagram, port, sender);
  if (sender.empty()) return -1;
  if (!from_peer(sender)) {
    WriteSessionLog(log_level::kDebug, "Datagram from %s:%u on the %s port dropped",
                    sender.c_str(), port, port_name);
    return -1;
  }
  if (n > limit) throw X1SocketException(WSAEMSGSIZE);
  return n;
}
