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
  // A TCP connection closed: what it still holds is handled (PassPending),
  // then its direction ends; once both have, the session ends and the
  // datagram sockets are closed.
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

  // Handles what `from` (the player's or the server's connection) holds,
  // as its read notification does. Returns the bytes taken from it: 0 when
  // nothing was pending or the other side still holds relayed bytes (the
  // relay then takes nothing more from `from`). Throws X1SocketException.
  virtual int PassPending(X1Socket& from) = 0;

  // Bytes of the player's stream (RelayToServer) or the server's
  // (RelayToClient), as they came or rewritten, sent as the relay sends
  // them: what finds no room waits in the destination's backlog, and the
  // source's reads wait with it (X1Socket::SendRelayed).
  void RelayToServer(const std::string& bytes);
  void RelayToClient(const std::string& bytes);
  // The gateway's own reply to the player's control messages.
  void SendToClient(const std::string& bytes);
  // Moves up to `max` bytes from `from` to `to` by the socket layer's
  // relay (X1Socket::RelayTo); the bytes taken.
  int RelayChunk(X1Socket& from, X1Socket& to, int max);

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
  // Which side's close began the end of the relay, once one has.
  bool end_begun_ = false;
  bool player_began_end_ = false;
};
