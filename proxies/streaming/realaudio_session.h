// CRealAudioSession: one player connection to the RealAudio proxy. The
// player's proxy control messages (hello, server, port, TCP or UDP
// delivery, connect) come first; the session then connects directly to
// the server and passes the player's protocol through. In UDP delivery
// the stream messages that announce the player's UDP ports get the ports
// of the gateway's own UDP sockets instead: the data socket relays the
// server's stream data to the player, the robust socket the player's
// robust-UDP datagrams to the server. Each UDP socket takes datagrams only
// from the peer it serves (the server's address, the player's address).
//
// Every message is handled whole, however its bytes were split on the
// way (CStreamReader); a length that does not suit the message or the
// buffers (256 bytes of control text, 508 of stream data) ends the
// session with code 1.
//
// Threads: everything runs on the session's thread, which owns all four
// sockets.
#pragma once

#include <string>

#include "foundation/x1_socket.h"
#include "proxies/streaming/stream_reader.h"
#include "proxies/streaming/streaming_session.h"

class CRealAudioSession : public CStreamingSession {
  DECLARE_SERIAL(CRealAudioSession)

 public:
  static constexpr int kRelayBufferSize = 1024;

  // Client states.
  static constexpr int kControl = 0;
  static constexpr int kPlainRelay = 1;
  static constexpr int kStreamMessages = 2;

  CRealAudioSession();
  explicit CRealAudioSession(SOCKET accepted);

  // The TCP counts plus those of the UDP sockets: the data socket's sends
  // go to the player and its receipts come from the server; the robust
  // socket's receipts come from the player and its sends go to the server.
  DWORD GetClientBytesSent() override;
  DWORD GetClientBytesReceived() override;
  DWORD GetServerBytesSent() override;
  DWORD GetServerBytesReceived() override;
  void OnRead(SOCKET socket, int error) override;
  // TCP delivery, once both directions relay unchanged.
  BOOL DeliversOverTCP() override;

  // Handles one control message (whole); the first call also tells a
  // player that does not speak the proxy protocol.
  void ReadPacket();
  // Handles one player stream message (or the preamble).
  void HandleClientStreamMessage();
  // Handles the server's preamble or its 10-byte message.
  void HandleServerStreamMessage();
  // The status reply into `buffer`; returns its length (text length + 4).
  static int BuildStatusReply(std::string& buffer, int code, const std::string& text);

  X1Socket m_DataUDPSocket;
  X1Socket m_RobustUDPSocket;
  UINT ClientDataPort = 0;
  int TCPMode = 0;
  BOOL FirstMessage = TRUE;
  int ClientState = kControl;
  int ServerState = kStreamMessages;
  UINT ServerRobustPort = 0;
  std::string ServerAddressText;
  BOOL ClientPreamblePassed = FALSE;
  BOOL ServerPreamblePassed = FALSE;

 private:
  // The client's pending bytes, by state, until none is left whole; the
  // bytes taken from the socket.
  int HandleClientBytes();
  int HandleServerBytes();
  int PassPending(X1Socket& from) override;
  // Looks up, checks and connects to ServerName:ServerPort, directly.
  // FALSE when the access check refused (the session has ended).
  BOOL ConnectServer();
  void SendStatus(int code, const std::string& text);
  // A malformed message: an error line, "Bad Info Passed" while the
  // control messages last, and code 1.
  void RefuseMalformed(const char* what);
  // A UDP socket bound to any address, reporting reads to this thread.
  void OpenUDPSocket(X1Socket& socket);
  void RelayDataDatagram();
  void RelayRobustDatagram();
  // Both UDP sockets, as the close ends the session.
  void CloseDatagramSockets() override;

  CStreamReader client_reader_;
  CStreamReader server_reader_;
};
