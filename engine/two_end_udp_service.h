// CTwoEndUDPService: the base of the datagram relays (UDP mapping, XDMA).
// Each client datagram arrives on a listening socket; the service finds the
// client's session by the client's address and port, or makes one, and
// hands the datagram to it. What the servers send back arrives on each
// session's own server socket, also on the service thread.
//
// Threads: as CUDPService. OnRead, and through it every session hook, runs
// on the service thread alone, so they share the one datagram buffer.
//
// The conditional target list of the relays is not part of this base: it
// belongs to the port-mapping family above the engine, and the UDP mapping
// service holds it itself.
#pragma once

#include <memory>
#include <string>

#include "engine/udp_service.h"

class CTwoEndUDPSession;

class CTwoEndUDPService : public CUDPService {
  DECLARE_SERIAL(CTwoEndUDPService)

 public:
  static constexpr int kDatagramSize = 8192;
  // Sessions one client address may hold at once. Each holds a socket of
  // its own toward the server until it times out, so a client sending from
  // ever new ports would otherwise take every descriptor of the process;
  // past the bound its least recently active session ends for the new one.
  static constexpr std::size_t kMaxSessionsPerClientAddress = 1024;

  CTwoEndUDPService();

  // Also under the client's key "%u:%u" (host-order address, port) in the
  // clients map, first. FALSE, with neither map changed, when another
  // session holds either key.
  BOOL AddSession(const std::shared_ptr<CUDPSession>& session) override;
  // Out of the clients map, then out of the sessions map.
  void RemoveSession(CUDPSession& session) override;

  // A new session of the service's session class for a new client whose
  // datagrams arrive on `socket`; nullptr here (the datagram is dropped).
  // Service thread.
  virtual std::unique_ptr<CTwoEndUDPSession> CreateSession(SOCKET socket);
  // Whether a datagram from a client without a session may make one;
  // FALSE drops it unseen. TRUE here. Service thread.
  virtual BOOL AcceptsNewClient(DWORD address, UINT port);
  // A read notification: a listening socket's datagram goes to its client's
  // session (a new client gets one); a session's server socket goes to that
  // session's OnServerData. A socket the service does not know (a session
  // that has just ended) is left alone: it is not the service's to close.
  // Failures are logged and the service goes on. Service thread.
  void OnRead(SOCKET socket, int error) override;

  // The clients map's key of an address (host order) and port.
  static std::string ClientKey(DWORD address, UINT port);

  char Datagram[kDatagramSize] = {};
  int DatagramLength = 0;

 private:
  void NewClient(X1Socket& listener, DWORD address, UINT port);
  // Ends sessions of `address` while it holds kMaxSessionsPerClientAddress
  // or more, or while its datagram sockets fill its allowance: the
  // unconfirmed ones first (a forged source makes only those), the least
  // recently active first among them. The service thread.
  void MakeRoomForClient(DWORD address);
};
