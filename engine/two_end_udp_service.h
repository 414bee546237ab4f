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
  // A conversation from one of the gateway's own relays counts as its first
  // client's (see ClientRoom).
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
  // Who a new conversation from `address`:`port`, come in on
  // `local_address`:`local_port`, counts as. From one of the gateway's own
  // relays that is the relay's first client: keyed by the relay's address,
  // every client behind the gateway's relays would share one room, and one
  // of them could end the others' conversations. A relay whose first client
  // is not known shares its room with nobody: its room is its own address
  // and port, and its socket is charged to the relay's address.
  struct ClientRoom {
    DWORD charged = 0;  // the client its server socket is charged to
    DWORD address = 0;  // the room's address, host order
    UINT port = 0;      // 0: every port of `address` shares the room
  };
  static ClientRoom RoomOf(DWORD address, UINT port, DWORD local_address, UINT local_port);
  // `local_address`:`local_port` is where its first datagram came in.
  void NewClient(X1Socket& listener, DWORD address, UINT port, DWORD local_address,
                 UINT local_port, const ClientRoom& room);
  // Ends sessions of `room` while it holds kMaxSessionsPerClientAddress or
  // more, or while the datagram sockets of its client fill that client's
  // allowance: the unconfirmed ones first (a forged source makes only
  // those), the least recently active first among them. The service thread.
  void MakeRoomForClient(const ClientRoom& room);
};
