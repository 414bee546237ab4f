// CUDPSession: a session without a thread of its own. It lives in its UDP
// service's session table and is driven by the service thread; it knows
// the service socket its client's datagrams arrive on, so that it can
// answer from it, and keeps four byte counters that the protocol adds to.
// The DNS session derives from it; the relays derive from
// CTwoEndUDPSession.
//
// Threads: every call that handles the session's datagrams runs on the
// service thread, which owns the session's sockets. Terminate may come from
// the engine thread (the idle check), an administration thread or the
// session's own protocol code: the session then leaves its service's table
// at once and is deleted later, on the service thread, once no call on it
// is running (see CUDPSessionTable). The byte counters are atomic, since
// the machine reads them from the thread that ends the session.
//
// Ownership: sessions are held by std::shared_ptr made by the table
// (CUDPService::AdoptSession); `Service` is the owning service, valid on
// the service thread while the session is in its table.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "engine/session.h"
#include "foundation/x1_socket.h"

class CUDPService;
class CUDPSessionTable;

class CUDPSession : public CSession {
  DECLARE_DYNAMIC(CUDPSession)

 public:
  CUDPSession() = default;
  // The session of `service` whose client's datagrams arrive on the
  // service socket `socket`.
  CUDPSession(CUDPService* service, SOCKET socket);
  bool ClientSendsDatagrams() const override { return true; }

  // The end lines and the history record, then out of the service's maps;
  // the deletion follows on the service thread. Exceptions are swallowed.
  void OnTerminate(DWORD code) override;
  DWORD GetClientBytesSent() override { return ClientBytesSent.load(); }
  DWORD GetClientBytesReceived() override { return ClientBytesReceived.load(); }
  DWORD GetServerBytesSent() override { return ServerBytesSent.load(); }
  DWORD GetServerBytesReceived() override { return ServerBytesReceived.load(); }

  // The service's listening socket of ServiceSocket, through which the
  // protocol answers its client; nullptr without a service or when that
  // binding is gone. Service thread only: the socket is the service's and
  // stays valid until the thread returns to its message loop.
  X1Socket* GetServiceSocket();

  CUDPService* Service = nullptr;
  SOCKET ServiceSocket = INVALID_SOCKET;
  // The key of the session in the sessions map (its own server socket for
  // a two-ended session).
  SOCKET SessionSocket = 0;
  std::atomic<DWORD> ClientBytesSent{0};
  std::atomic<DWORD> ClientBytesReceived{0};
  std::atomic<DWORD> ServerBytesSent{0};
  std::atomic<DWORD> ServerBytesReceived{0};

 private:
  friend class CUDPSessionTable;
  friend class CUDPService;
  // Set once, on the service thread, before the session is in any map.
  std::shared_ptr<CUDPSessionTable> table_;
  // Written by the table under its locks.
  std::string client_key_;
};
