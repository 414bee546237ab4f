// CTwoEndUDPSession: a UDP session with a datagram socket of its own
// towards the server, the server's name, address and port, and the three
// protocol hooks of a datagram relay: choose and check the target from the
// first datagram, relay a client datagram, relay what the server sent. The
// UDP mapping and XDMA sessions derive from it.
//
// Threads: as CUDPSession. The server socket is made, used and closed on
// the service thread (it is closed when the session is deleted there); the
// server's name and address are set through SetServer, under the session's
// lock, because UsesLocalAddress and GetVariable may be asked on other
// threads.
#pragma once

#include <atomic>
#include <string>

#include "engine/udp_session.h"
#include "foundation/x1_socket.h"

class CTwoEndUDPSession : public CUDPSession {
  DECLARE_DYNAMIC(CTwoEndUDPSession)

 public:
  static constexpr int kBufferSize = 8192;

  CTwoEndUDPSession() = default;
  CTwoEndUDPSession(CUDPService* service, SOCKET socket) : CUDPSession(service, socket) {}

  // FALSE until the server socket exists. With an outgoing interface, by
  // that interface's address; otherwise by the server socket's local
  // address, or, while that is 0 (bound to any address), the engine's
  // choice of local address towards ServerName. Any thread.
  BOOL UsesLocalAddress(DWORD address) override;
  DWORD GetServerBytesSent() override { return ServerSocket.BytesSent.load(); }
  DWORD GetServerBytesReceived() override { return ServerSocket.BytesReceived.load(); }
  DWORD GetServerBytes() override { return GetServerBytesSent() + GetServerBytesReceived(); }
  DWORD GetTotalBytes() override { return GetServerBytes() + GetClientBytes(); }
  // 2 ServerName, 3 ServerPort, 34 ServerAddress; the rest from CSession.
  void GetVariable(int id, CTKDataObject& value) override;

  // ---- the two-ended session's operations, in their order ----

  // Makes ServerSocket, a datagram socket bound to port 0 at the outgoing
  // interface's address (with MSG_DONTROUTE as its send flags) when the
  // interface method is not 0, else at any address, reporting reads to the
  // calling (service) thread; SessionSocket := its handle; Buffer := the
  // service's shared datagram buffer. Throws X1SocketException.
  virtual void CreateServerSocket();
  // Decides and checks the target for the first datagram (in Buffer); a
  // derived session ends itself when the check fails. FALSE here, so a
  // session that does not override it never relays.
  virtual BOOL ConnectTarget();
  // Relays one client datagram; nothing here.
  virtual void OnClientDatagram(const char* data, int length);
  // Reads and relays what arrived on ServerSocket; nothing here.
  virtual void OnServerData();

  // ServerName, ServerAddress and ServerPort together, under the session's
  // lock. Service thread.
  void SetServer(const std::string& name, DWORD address, DWORD port);
  std::string GetServerName() const;

  // Closes ServerSocket of a session that has ended, so that its
  // descriptor is free before the session is deleted. Service thread.
  void CloseServerSocket();

  X1Socket ServerSocket;
  // Whether the client has spoken again after the server answered it: a
  // conversation with a real client at the datagrams' source. One whose
  // source was forged never hears the answers, so it stays unconfirmed.
  // Set on the service thread; read there.
  bool Confirmed = false;
  // Whose room the session takes among its service's sessions
  // (CTwoEndUDPService::RoomOf): set before it joins the table, read on the
  // service thread.
  DWORD RoomAddress = 0;
  UINT RoomPort = 0;
  std::atomic<DWORD> ServerLocalAddress{0};
  std::string ServerName;   // set through SetServer
  DWORD ServerAddress = 0;  // host order; set through SetServer
  DWORD ServerPort = 0;     // set through SetServer
  char* Buffer = nullptr;   // the service's datagram buffer
  int BufferSize = 0;

 private:
  // The server socket's handle once made, for other threads.
  std::atomic<SOCKET> server_handle_{INVALID_SOCKET};
};
