// CStreamingSession: what the RealAudio and VDOLive sessions do alike. A
// player's TCP control connection and the server's are relayed; a close of
// either ends the session (code 1 when the player closed, 0 when the
// server did), except while the media come over those connections
// themselves: a close then ends only what its side sends (CRelayEnds), so
// that the stream's last bytes are not lost. Media datagrams arrive on the
// session's own UDP sockets and are received whole, whatever their size,
// so that their sender can be checked before anything else: a datagram
// from anyone but the socket's peer is dropped with a debug line.
//
// Threads: everything runs on the session's thread, which owns all the
// session's sockets.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/two_end_tcp_session.h"
#include "foundation/x1_socket.h"

class CStreamingSession : public CTwoEndTCPSession {
 public:
  // The largest datagram a UDP socket receives whole.
  static constexpr int kLargestDatagram = 65536;

  BOOL OnThreadMessage(const MSG& msg) override;
  // The player's first message has the short time of every proxy's
  // handshake; the server's connection ends it.
  void Initialize() override { BeginHandshake(); }
  // Either TCP connection closed: both are closed and the session ends.
  void OnClose(SOCKET socket, int error) override;

 protected:
  // `class_name` names the session in its error log lines; a literal.
  CStreamingSession(const char* class_name, SOCKET accepted)
      : CTwoEndTCPSession(accepted), class_name_(class_name) {}

  // What the close also shuts once the session has ended; nothing here.
  virtual void CloseDatagramSockets() {}
  // Whether both TCP connections now carry the media, relayed unchanged;
  // never here.
  virtual BOOL DeliversOverTCP() { return FALSE; }

  void SendToServer(const std::string& bytes);
  void SendToClient(const std::string& bytes);
  // Moves what `from` holds, at most `Size` bytes, to `to`.
  template <int Size>
  void RelayChunk(X1Socket& from, X1Socket& to) {
    char chunk[Size];
    const int n = from.Receive(chunk, sizeof chunk, 0);
    if (n > 0) to.Send(chunk, n, 0);
  }

  // Receives one datagram on `socket`, whole, into DatagramBuffer(); its
  // sender's port into `port`. The datagram's size; -1 when there was none
  // or `from_peer` refused its sender's address (a debug line names the
  // `port_name` port). Throws X1SocketException: WSAEMSGSIZE for a datagram
  // from the peer larger than `limit`.
  int ReceivePeerDatagram(X1Socket& socket, const char* port_name, int limit, UINT& port,
                          const std::function<bool(const std::string&)>& from_peer);
  // One received datagram, whole, made on first use.
  char* DatagramBuffer();

 private:
  const char* class_name_;
  std::unique_ptr<char[]> datagram_;
};
