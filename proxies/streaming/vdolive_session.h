// CVDOLiveSession: one player connection to the VDOLive proxy. The first
// control message names the server, its port and the file (a player not
// configured for the proxy sends a plain request instead, which the
// service's non-proxy setting decides); the session connects directly to
// the server and relays the control connection, putting the port of its
// own server-facing UDP socket into the messages that announce the
// player's UDP port. Media datagrams then run between the server-facing
// socket, which is tied to the server's sender by the first datagram from
// the server's address, and a client-facing socket connected to the
// player's announced port.
//
// Every control message is handled whole, however its bytes were split
// on the way; a length or a string that does not fit the message or the
// 2048-byte buffer ends the session with code 1.
//
// Threads: everything runs on the session's thread, which owns all four
// sockets.
#pragma once

#include <string>

#include "foundation/x1_socket.h"
#include "proxies/streaming/stream_reader.h"
#include "proxies/streaming/streaming_session.h"

class CVDOLiveSession : public CStreamingSession {
  DECLARE_SERIAL(CVDOLiveSession)

 public:
  CVDOLiveSession();
  explicit CVDOLiveSession(SOCKET accepted);

  // The TCP counts plus those of the UDP socket on the same side.
  DWORD GetClientBytesSent() override;
  DWORD GetClientBytesReceived() override;
  DWORD GetServerBytesSent() override;
  DWORD GetServerBytesReceived() override;
  // 21 the file name; the rest from the base.
  void GetVariable(int id, CTKDataObject& value) override;
  void OnRead(SOCKET socket, int error) override;

  // The first control message: chooses the server and connects to it.
  void ProcessFirstMessage();
  // A later control message, relayed with the player's port replaced.
  void ProcessClientMessage();
  // On the type-6 message in `message`: the player's port is replaced by
  // the server-facing socket's, and the client-facing socket is connected
  // to the player's. FALSE when the message is malformed.
  BOOL SetupUDPRelay(std::string& message);

  BOOL ServerUDPConnected = FALSE;
  BOOL FirstMessageDone = FALSE;
  BOOL PlainRelay = FALSE;
  std::string FileName;
  std::string AnnouncedText;
  UINT PlayerUDPPort = 0;
  X1Socket ClientUDPSocket;
  X1Socket ServerUDPSocket;

 private:
  // One whole control message from the player, or "" after ending the
  // session for a malformed or incomplete one.
  std::string TakeMessage();
  // The server's bytes relayed as they are; the player's parsed until its
  // stream start, then relayed as they are.
  int PassPending(X1Socket& from) override;
  void Malformed(const char* what);
  void OpenServerUDPSocket();
  void RelayServerDatagram();
  void RelayPlayerDatagram();

  CStreamReader client_reader_;
};
