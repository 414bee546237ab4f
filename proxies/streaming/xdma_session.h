// CXDMASession: one XDMA client (address and port) of the XDMA proxy. Its
// first datagram names the target; every client datagram then goes to the
// target from the session's own socket, with bit 0 of byte 1 set and the
// gateway's port at offset 8, and every datagram from the target's address
// goes back to the client from the service's socket. A client datagram
// that begins with 'R' ends the session once relayed.
//
// A datagram too short for the fields the proxy reads or writes, or an
// 'X' first datagram without the NUL after its file name, is dropped: a
// malformed first datagram fixes no target, and the client's next one is
// taken as its first.
//
// Threads: as CTwoEndUDPSession (the service thread).
#pragma once

#include <cstdint>

#include "engine/two_end_udp_session.h"

class CXDMASession : public CTwoEndUDPSession {
  DECLARE_DYNAMIC(CXDMASession)

 public:
  CXDMASession(CUDPService* service, SOCKET socket);

  // The target from the first datagram (in Buffer), checked. FALSE when the
  // datagram is malformed (dropped) or the access check refused (the
  // session has ended).
  BOOL ConnectTarget() override;
  void OnClientDatagram(const char* data, int length) override;
  void OnServerData() override;

  // The local port of ServerSocket, in network byte order.
  std::uint16_t GatewayPort = 0;

 private:
  void Relay(const char* data, int length);

  // Whether a first datagram has fixed the target.
  bool target_known_ = false;
};
