// What a redirector session holds for its client application: one record
// per gateway-side socket made for a client socket, an outgoing TCP connect
// under way, and an incoming connection announced to the client.
//
// Threads: made, used and deleted on the session's thread only; each owns
// its sockets (deleting it closes them) until a relay session takes them.
#pragma once

#include <string>

#include "foundation/protocol_message.h"
#include "foundation/x1_socket.h"

class CWRPSocketRecord {
 public:
  explicit CWRPSocketRecord(BYTE protocol) : Protocol(protocol) {}
  CWRPSocketRecord(const CWRPSocketRecord&) = delete;
  CWRPSocketRecord& operator=(const CWRPSocketRecord&) = delete;

  // Clears the flags, stores the client socket's address (host order) and
  // port, and creates the gateway-side socket of the record's protocol on
  // the calling thread. Throws X1SocketException.
  void SetClientAddress(DWORD address, int port);

  int Flags = 0;          // bit 0: a BIND bound it
  BOOL Dialled = FALSE;   // the first datagram through it asked for dial on demand
  X1Socket Socket;        // its handle is the number the client uses
  BYTE Protocol = 1;      // 1 TCP, 2 UDP
  std::string ClientAddressText = "0.0.0.0";
  int ClientPort = 0;
  DWORD ClientAddress = 0;
};

// An outgoing TCP connect under way: the reply is built on the copy of the
// request once the connect completes. The record's handle and client port
// are copies, so that a CLOSESOCKET of the record meanwhile leaves nothing
// dangling.
struct CWRPPendingConnect {
  CProtocolMessage Reply;
  WORD RequestId = 0;  // raw, for the log lines
  X1Socket Outgoing;
  DWORD RecordHandle = 0;
  int ClientPort = 0;
  BOOL Completed = FALSE;  // answered; waiting for the client's stage-2 connection
};

// An incoming connection announced to the client: the accepted connection
// waits until the connect-back socket reaches the application's listening
// socket. Deleting it closes both.
struct CWRPPendingAccept {
  CWRPPendingAccept() = default;
  CWRPPendingAccept(const CWRPPendingAccept&) = delete;
  CWRPPendingAccept& operator=(const CWRPPendingAccept&) = delete;
  ~CWRPPendingAccept();

  SOCKET Accepted = INVALID_SOCKET;
  X1Socket ConnectBack;
  DWORD ListeningHandle = 0;
  int ClientPort = 0;  // of the application's listening socket
  BOOL Connecting = FALSE;  // the client has answered; the connect-back is under way
};
